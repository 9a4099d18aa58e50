#pragma once

#include <QByteArray>
#include <QDate>
#include <QFileDevice>
#include <QString>
#include <QTime>

#include <optional>

// Why a file operation failed, as a QFileDevice tells it, with the name of the file (without its folder) that
// failed.
struct CdrFileError
{
    QString fileName; // "quarnCdr.journal"
    QString errorString;
    QFileDevice::FileError error = QFileDevice::NoError;
};

// The poll position: where the next request starts and how the next call is numbered.
struct CdrPosition
{
    quint64 lastCallId = 0;
    quint64 reorderCallId = 0;
    QDate fromDate;
    QTime fromTime;

    friend bool operator==(const CdrPosition &a, const CdrPosition &b)
    {
        return a.lastCallId == b.lastCallId && a.reorderCallId == b.reorderCallId && a.fromDate == b.fromDate &&
               a.fromTime == b.fromTime;
    }
    friend bool operator!=(const CdrPosition &a, const CdrPosition &b) { return !(a == b); }
};

// What a killed connector needs to go on without losing or repeating a call: how much of quarnCdr.tmp belongs to
// complete answers, how much of it is already in the delivery file, an append to the delivery file that was under
// way, and the poll position that goes with all that. It lives beside quarnCdr.tmp ("quarnCdr.journal") and is
// replaced as a whole (write, sync, rename), so a reader finds either the old or the new one.
struct CdrJournal
{
    qint64 tmpSize = 0;   // quarnCdr.tmp bytes of complete answers; bytes beyond are an unfinished answer
    qint64 delivered = 0; // head of quarnCdr.tmp already in the delivery file (it could not be removed)
    // The position that covers the delivery file and the complete answers in quarnCdr.tmp. None: tqc.ini's.
    std::optional<CdrPosition> position;
    // The position tqc.ini held when this was written: a tqc.ini that holds neither it nor `position` was changed
    // from outside, and its position wins.
    std::optional<CdrPosition> saved;
    // The temporary file this journal describes (empty in an older version's journal: the current one). A journal
    // of another temporary file is not applied to the current one.
    QString tmpFile;
    // That file's identity (fileIdentity()) when it was recorded: the same file moved to another temporary folder
    // (on the same volume) is still the one described.
    QByteArray tmpId;
    // An append of quarnCdr.tmp [delivered, handoverEnd) to `handoverFile`, where quarnCdr.tmp's byte `delivered`
    // goes at offset `handoverStart`. Whatever that file holds beyond handoverStart is the head of the range.
    bool handover = false;
    QString handoverFile;
    qint64 handoverStart = 0;
    qint64 handoverEnd = 0;
    // The delivery file's identity (fileIdentity()) when the record was made; empty: not known. Another file under
    // its name was taken by the reader (moved away or replaced), with whatever reached it.
    QByteArray handoverId;
    // Bytes of the line that begins at `delivered` known to be in the delivery file already (a cut append).
    qint64 handoverPartial = 0;
    // End of the piece of whole lines being appended when the record was made (beyond `delivered`): the part a kill
    // leaves in doubt. 0: none in flight.
    qint64 handoverPiece = 0;

    QByteArray serialize() const;
    // Nothing when the text is not a journal.
    static std::optional<CdrJournal> parse(const QByteArray &text);

    // The journal of the temporary file at `tmpPath`: the same folder and base name, suffix ".journal".
    static QString pathFor(const QString &tmpPath);

    enum class ReadResult { Missing, Read, Unreadable };
    static ReadResult read(const QString &path, CdrJournal &journal);
    // Replaces the file at `path` atomically and durably. On failure the old file stays, and `error` (when given)
    // says which file failed and why.
    bool write(const QString &path, CdrFileError *error = nullptr) const;

    friend bool operator==(const CdrJournal &a, const CdrJournal &b);
    friend bool operator!=(const CdrJournal &a, const CdrJournal &b) { return !(a == b); }
};
