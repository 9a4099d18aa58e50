/*
 * Wraps each access to the credential store in one QtKeychain job, run along one of two routes.
 * The blocking calls go through runBounded(), then read the job's result and delete it themselves;
 * the asynchronous ones go through startAsync(), where the job deletes itself and the outcome
 * reaches a callback. Who owns the job thus depends on the route and, on the blocking one, on
 * whether the answer came in time.
 */
#include "settings/secretstore.h"

#include <QEventLoop>
#include <QTimer>

#include <qt5keychain/keychain.h>

namespace {

// Starts `job` and waits for it at most `timeoutMs`. The caller owns a job
// that finished in time; a late one is switched to delete itself when (if
// ever) it finishes, since deleting it while the backend still holds it
// would leave the backend's callback a dangling pointer.
bool runBounded(QKeychain::Job *job, int timeoutMs)
{
    // The job must outlive its own finish, as the caller still reads its error and text
    // afterwards.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    bool done = false;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&done, &loop] {
        done = true;
        loop.quit();
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    job->start();
    // A quit() before exec() is lost, so entering the loop then would wait out the whole timeout.
    if (!done) { // a backend that fails at once answers inside start()
        timer.start(timeoutMs);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // The slot writes to locals of this call, so a late job is cut off from it before they vanish.
    if (!done) {
        QObject::disconnect(job, nullptr, &loop, nullptr);
        job->setAutoDelete(true);
    }
    return done;
}

} // namespace

SecretStore::SecretStore(const QString &service, int timeoutMs)
    : m_service(service)
    , m_timeoutMs(timeoutMs)
{
}

// `secret` must not be null; it is written on Found alone and keeps its old value otherwise.
SecretStore::ReadStatus SecretStore::read(const QString &key, QString *secret) const
{
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(key);
    // After false the job belongs to itself and may not be touched, hence no delete on this path.
    if (!runBounded(job, m_timeoutMs)) {
        m_lastError = QStringLiteral("no answer within %1 ms").arg(m_timeoutMs);
        return ReadStatus::Failed;
    }
    ReadStatus status = ReadStatus::Failed;
    if (job->error() == QKeychain::NoError) {
        *secret = job->textData();
        status = ReadStatus::Found;
    } else if (job->error() == QKeychain::EntryNotFound) {
        status = ReadStatus::NotFound;
    } else {
        m_lastError = job->errorString();
    }
    delete job;
    return status;
}

bool SecretStore::write(const QString &key, const QString &secret) const
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(key);
    job->setTextData(secret);
    if (!runBounded(job, m_timeoutMs))
        return false;
    const bool ok = job->error() == QKeychain::NoError;
    delete job;
    return ok;
}

bool SecretStore::remove(const QString &key) const
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    if (!runBounded(job, m_timeoutMs))
        return false;
    const bool ok = job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
    delete job;
    return ok;
}

namespace {

// No time limit applies here: if the store stays silent, `done` never runs, so a caller that needs
// an end keeps its own timer.
void startAsync(QKeychain::Job *job, QObject *context, const SecretStore::Done &done, bool notFoundIsOk)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    // Connected before start(), which may already bring the answer.
    QObject::connect(job, &QKeychain::Job::finished, context, [done, notFoundIsOk](QKeychain::Job *finished) {
        const bool ok =
            finished->error() == QKeychain::NoError || (notFoundIsOk && finished->error() == QKeychain::EntryNotFound);
        done(ok, finished->errorString());
    });
    job->start();
}

} // namespace

void SecretStore::writeAsync(const QString &key, const QString &secret, QObject *context, Done done) const
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(key);
    job->setTextData(secret);
    startAsync(job, context, done, false);
}

void SecretStore::removeAsync(const QString &key, QObject *context, Done done) const
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    startAsync(job, context, done, true);
}
