#pragma once

#include "poll/controlserver.h"
#include "poll/peeraccess.h"

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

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

    // `scope`: whose connector it is, which decides who may reach its control socket.
    InstanceGuard(const QString &workingFolder, const QString &tempFolder,
                  PeerAccess::Scope scope = PeerAccess::Scope::User, QObject *parent = nullptr);
    ~InstanceGuard() override;

    // The working folder's lock; once held, the control socket listens (a later start's request to show the
    // window, the status query, a view of the engine).
    Claim claimWorkingFolder();

    // What holds the working folder, as it answers on its control socket.
    enum class Running {
        Window,   // a connector with a window: it was asked to bring it to the front and confirmed
        Headless, // a connector without a window: a desktop start can view it
        Silent,   // it did not answer
    };
    // Asks the connector that holds the working folder what it is and, when it has a window, to bring it to the
    // front. Tries for up to `timeoutMs`: the holder may be starting and not listen yet. A connector of an earlier
    // version, which knows only the request for its window, counts as one with a window once it confirms.
    Running askRunning(int timeoutMs = 10000) const;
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
    void setActivationHandler(std::function<void()> handler) { m_control.setShowHandler(std::move(handler)); }
    // The control socket, for the engine to answer on once it exists.
    ControlServer &control() { return m_control; }
    QString serverName() const { return m_serverName; }

private:
    void serve();

    QString m_serverName;
    QString m_workingLockPath;
    QString m_tempLockPath;
    QLockFile m_workingLock;
    QLockFile m_tempLock;
    QString m_workingLockProblem;
    QString m_tempLockProblem;
    ControlServer m_control;
};
