#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

// One connector per working folder and one per temporary folder.
//
// The working folder holds tqc.ini and the log: a second start there is the
// same connector asked for again (the menu entry clicked while the copy
// started at login sits in the tray), so it asks the running one, through a
// local socket, to bring its window to the front and ends. The temporary
// folder holds quarnCdr.tmp and its journal, which carry the calls fetched
// but not yet delivered: a connector from another working folder sharing it
// would hand over the first one's calls into its own delivery folder (lost
// for one, doubled for the other), so it must not start at all.
//
// Both are QLockFile locks, taken over when the process that held one has
// died (the file names a process that no longer runs); a live holder keeps
// its lock however old it is. A lock that cannot be created at all (a folder
// without write access) does not stop the start: the folder is unusable for
// the data as well, and the program reports that where it fails.
class InstanceGuard : public QObject
{
    Q_OBJECT

public:
    enum class Claim {
        Claimed, // this process holds the lock (or the folder cannot hold one)
        Taken,   // a live process holds it
    };

    InstanceGuard(const QString &workingFolder, const QString &tempFolder, QObject *parent = nullptr);
    ~InstanceGuard() override;

    // The working folder's lock; once held, the local socket listens for a
    // later start's request to show the window.
    Claim claimWorkingFolder();
    // Asks the connector that holds the working folder to bring its window
    // to the front; true once it has confirmed. Tries for up to `timeoutMs`:
    // the holder may be starting and not listen yet.
    bool activateRunning(int timeoutMs = 10000) const;
    // The temporary folder's lock, beside quarnCdr.tmp.
    Claim claimTempFolder();

    // What holds the temporary folder (for the refusal's message): "process
    // <pid> on <host>", empty when unknown.
    QString tempFolderHolder() const;
    // Why a lock could not be created, when a claim went ahead without one.
    QString workingLockProblem() const { return m_workingLockProblem; }
    QString tempLockProblem() const { return m_tempLockProblem; }

    // Gives up both locks and the local socket: for an end that skips the destructors (a confirmed close), so
    // that the next start, whoever makes it, finds nothing left behind.
    void release();

    // Called (on the GUI thread) when a later start asks for the window.
    void setActivationHandler(std::function<void()> handler) { m_onActivate = std::move(handler); }

    // The local socket's name for a working folder: a path beside tqc.ini on
    // Unix (a hashed name in the runtime folder when that path would be too
    // long for a socket), a pipe name private to the user on Windows.
    static QString serverName(const QString &workingFolder);

private:
    void serve();

    QString m_serverName;
    QString m_workingLockPath;
    QString m_tempLockPath;
    QLockFile m_workingLock;
    QLockFile m_tempLock;
    QString m_workingLockProblem;
    QString m_tempLockProblem;
    std::unique_ptr<QLocalServer> m_server;
    std::function<void()> m_onActivate;
};
