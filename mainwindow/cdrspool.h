#pragma once

#include <QString>

class QFile;

// The temporary file quarnCdr.tmp and its hand-over to quarnCdr.txt.
//
// Answers append their lines to the temporary file; a hand-over appends everything the temporary file holds to the
// delivery file, makes it durable, and only then removes the temporary file. A line reaches the delivery file once:
// a failed or short append is taken back from the delivery file and the temporary file kept for the next attempt;
// a temporary file that cannot be removed after its lines were delivered is emptied, and when even that fails the
// delivered part is remembered and left out of later hand-overs.
class CdrSpool
{
public:
    enum class Delivery {
        Delivered,        // appended and made durable; see `removed`
        NothingToDeliver, // there is no temporary file
        Failed,           // a file could not be opened, read, written or flushed; nothing was delivered
    };
    struct Outcome
    {
        Delivery delivery = Delivery::Failed;
        bool removed = false; // Delivered: the temporary file is gone
    };

    explicit CdrSpool(const QString &tmpPath);
    virtual ~CdrSpool();
    CdrSpool(const CdrSpool &) = delete;
    CdrSpool &operator=(const CdrSpool &) = delete;

    QString tmpPath() const { return m_tmpPath; }

    // Opens the temporary file for appending one answer's lines (write only, text mode, created when missing) and
    // notes its size, so that rollBackAppend() can take the answer back.
    bool openForAppend(QFile &file);
    // Cuts the temporary file back to its size at openForAppend(); `file` is closed first.
    bool rollBackAppend(QFile &file);

    // One hand-over attempt to the delivery file at `outputPath`.
    Outcome deliver(const QString &outputPath);

protected:
    // File operations on the temporary file a test may make fail (permissions do not stop root).
    virtual bool removeTmpFile();
    virtual bool truncateTmpFile();

private:
    QString m_tmpPath;
    qint64 m_sizeBeforeAppend = 0;
    qint64 m_deliveredBytes = 0; // head of the temporary file already delivered (it could not be removed)
};
