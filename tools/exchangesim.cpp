// The exchange simulator: imitates the exchange's REST interface over real
// HTTP for the tests and the demo. See docs/simulator.md.

#include "simauth.h"
#include "simstore.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// The most that one POST /sim/calls may add.
constexpr size_t MaxAddedBytes = size_t(64) << 20;

// What the command line settles, with the defaults for options left out. main() fills it before it
// builds the ExchangeSim, which keeps a copy and reads it from several threads without a lock, so
// the copy must not change while the servers run.
struct Options
{
    QString address = QStringLiteral("127.0.0.1");
    int port = 80;
    // 0 means no limit: the loop in main() compares the time only when this is above 0.
    int lifetimeSecs = 900;
    SimCredentials credentials;
    QString privacyPassword;
    bool noAuth = false;
    int calls = 0;
    quint64 firstId = 1000;
    QDateTime start;
    // Calls per second of the live feed; 0 turns the feed off.
    double rate = 0;
    bool junk = false;
    QDateTime now; // pinned clock for the Created check (invalid: the real clock)
    quint32 seed = 1;
    bool quiet = false;
    bool stopWithParent = false;
    QString tlsCert; // PEM files of the HTTPS side; empty: plain HTTP only
    QString tlsKey;
    int tlsPort = 443;
};

// One order for trouble, set by POST /sim/fault and used up by takeFault(). Only one is held at a
// time, so a new one replaces what was left of the old. Fields that belong to another mode are
// ignored.
struct Fault
{
    QString mode; // empty: none
    // Matching requests still to be spoiled; 0 or less spoils none.
    int count = 0;
    int after = 0; // matching requests answered normally before the fault starts
    // Unless this is set, salt requests are passed over: they are answered normally and use up
    // neither after nor count.
    bool salt = false;
    int status = 500;
    int delayMs = 2000;
    qint64 bytes = -1;        // truncate: bytes sent (-1: half the answer)
    bool announceCut = false; // truncate: Content-Length of the cut answer instead of the whole one
    int lines = 0;            // large: generated calls added
    int lineBytes = 0;        // large: one call line of this many bytes added
};

// The kinds of request the exchange itself answers. Salt needs no authentication. V3 takes Basic
// authentication and an XML body, V4new the X-authenticate header and an XML body, V4 the same
// header but its dates in the path.
enum class Endpoint { Salt, V4new, V3, V4 };

// An answer before it is turned into HTTP. Status, body and contentType go to the client; verdict
// and reason go only into the record that /sim/requests shows.
struct Outcome
{
    int status = 200;
    QByteArray body;
    std::string contentType = "text/plain";
    QString verdict = QStringLiteral("ok");
    QString reason;
};

bool isLoopback(const QString &address)
{
    const QByteArray text = address.toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, text.constData(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, text.constData(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The numeric text of an address, to be compared with the library's remote_addr. The buffer starts
// zeroed, so another family, such as a Unix socket, gives an empty string.
QString addressText(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
    }
    return QString::fromLatin1(text);
}

// The port in host order. -1 for other families can equal no real port, so such sockets never
// match in connectionOf().
int portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    }
    return -1;
}

// The HTTP library does not hand its socket to the handler; the connection is
// found among the process's descriptors by its two ends.
int connectionOf(const httplib::Request &req)
{
    // Linux lists the open descriptors of the process here, one entry named by number for each.
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) {
        return -1;
    }
    int found = -1;
    const QString remote = QString::fromStdString(req.remote_addr);
    while (dirent *entry = readdir(dir)) {
        bool ok = false;
        const int fd = QByteArray(entry->d_name).toInt(&ok);
        // Skips "." and "..", which are not numbers, and the descriptor that this very listing
        // uses.
        if (!ok || fd == dirfd(dir)) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLen = sizeof local;
        socklen_t peerLen = sizeof peer;
        // Fails for plain files and pipes, and getpeername() also for listening sockets, so only
        // connected sockets reach the comparison.
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0) {
            continue;
        }
        // The local port alone would match each client of this server; the peer's address and port
        // single out one connection. The descriptor stays the library's, so callers may shut it
        // down but must not close it.
        if (portOf(local) == req.local_port && portOf(peer) == req.remote_port && addressText(peer) == remote) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Tells without waiting whether the client has left. A client that has only closed its sending
// side counts as gone as well.
bool peerGone(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // A timeout of 0 makes this a mere look, which matters because hang() calls it while holding
    // the mutex. No event means that the client is still there.
    if (poll(&p, 1, 0) <= 0) {
        return false;
    }
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        return true;
    }
    char byte;
    // Readable with 0 bytes to read is the end of the stream. MSG_PEEK leaves a byte that is there
    // in place, so data the client has sent early is not lost to the library.
    return (p.revents & POLLIN) && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Copies by length, not up to the first zero byte, so binary bodies survive. The length must fit
// an int.
QByteArray toQt(const std::string &s)
{
    return QByteArray(s.data(), int(s.size()));
}

// The text of the first <name>…</name> in the body: with "<limit>50</limit>" and "limit" it gives
// "50". Tags with attributes and elements with children do not match, and entities stay as they
// are. A missing element and an empty one both give an empty string; only present, which must not
// be null, tells them apart. The name goes into the pattern unescaped, so it must hold no special
// characters.
QString element(const QString &body, const QString &name, bool *present)
{
    const QRegularExpression re(QStringLiteral("<%1>([^<]*)</%1>").arg(name));
    const QRegularExpressionMatch m = re.match(body);
    *present = m.hasMatch();
    return m.captured(1);
}

// The simulated exchange: one store of calls behind a plain HTTP server and, when a certificate is
// given, an HTTPS one. Call bind(), then listen() on a thread of its own, and stop() from another.
// Handlers run on the servers' worker threads and feed() on the main thread, so they meet in the
// state under m_mutex. That mutex is not recursive: record(), takeFault() and changeStore() take
// it themselves and must be called without it.
class ExchangeSim
{
public:
    explicit ExchangeSim(const Options &options)
        : m_options(options)
        , m_store(options.firstId, options.start, options.seed)
    {
        // Needs no lock, since nothing is served yet.
        m_store.generate(options.calls);
        routes(m_server);
        if (!options.tlsCert.isEmpty()) {
            m_tlsServer = std::make_unique<httplib::SSLServer>(options.tlsCert.toLocal8Bit().constData(),
                                                               options.tlsKey.toLocal8Bit().constData());
            routes(*m_tlsServer);
        }
    }

    // False when the certificate or key of the HTTPS side could not be loaded.
    bool tlsValid() const { return !m_tlsServer || m_tlsServer->is_valid(); }

    // Takes both ports before anything is served; false when either cannot be had. Clients can
    // connect from then on and wait in the socket's queue until listen() accepts them.
    bool bind()
    {
        if (!bind(m_server, m_options.port))
            return false;
        return !m_tlsServer || bind(*m_tlsServer, m_options.tlsPort);
    }

    // Serves until stopped; the HTTPS side, when there is one, on a thread of its own.
    bool listen()
    {
        // The thread writes to tlsOk, a local variable, so it must be joined before this method
        // returns.
        std::thread tls;
        std::atomic<bool> tlsOk{true};
        if (m_tlsServer)
            tls = std::thread([this, &tlsOk] { tlsOk = m_tlsServer->listen_after_bind(); });
        const bool ok = m_server.listen_after_bind();
        if (tls.joinable()) {
            // When the plain side ends, for whatever reason, the HTTPS side is ended too;
            // otherwise join() could wait forever.
            m_tlsServer->stop();
            tls.join();
        }
        return ok && tlsOk;
    }

    void stop()
    {
        // Listening ends first: a client whose hanging request is dropped
        // next sends it again at once and must find nobody answering.
        m_server.stop();
        if (m_tlsServer)
            m_tlsServer->stop();
        {
            // Set under the mutex so that a waiting handler cannot check the flag, miss the
            // wake-up and then sleep on. Handlers in pause() and hang() must be let go here,
            // because listen() returns only after its workers have finished.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
    }

    // The live feed: brings the number of calls generated since the start up
    // to rate × elapsed seconds.
    void feed(double elapsedSecs)
    {
        if (m_options.rate <= 0) {
            return;
        }
        // Works from the total due, not from the time since the last tick, so rounding does not
        // add up. At a rate of 2.5 and 3.1 s the total is floor(7.75) = 7; if 5 were fed before, 2
        // are added now. A late tick catches up in one go.
        const qint64 due = qint64(std::floor(m_options.rate * elapsedSecs));
        std::lock_guard<std::mutex> lock(m_mutex);
        if (due > m_fed) {
            m_store.generate(int(due - m_fed), QDateTime::currentDateTime());
            m_fed = due;
        }
    }

private:
    // Registers the same handlers on either server, so both work on one store and one record. The
    // library tries the patterns in the order of registration and a pattern must match the whole
    // path, so "/rest/cdr/quarn" does not catch "/rest/cdr/quarn/out".
    void routes(httplib::Server &server)
    {
        server.Get(R"(/rest/salt/(.*))",
                   [this](const httplib::Request &q, httplib::Response &r) { exchange(q, r, Endpoint::Salt); });
        server.Post("/rest/cdr/quarn",
                    [this](const httplib::Request &q, httplib::Response &r) { exchange(q, r, Endpoint::V4new); });
        server.Post("/rest/cdr/quarn/out",
                    [this](const httplib::Request &q, httplib::Response &r) { exchange(q, r, Endpoint::V3); });
        server.Get(R"(/rest/cdr/quarn_out/(\d+)-(\d+)/(\d+)-(\d+)/(\d+)-(\d+))",
                   [this](const httplib::Request &q, httplib::Response &r) { exchange(q, r, Endpoint::V4); });

        // Copies the records under the lock and builds the text after it, so a long list does not
        // hold up the other handlers longer than needed. Calls to the control endpoints are not
        // recorded themselves.
        server.Get("/sim/requests", [this](const httplib::Request &, httplib::Response &r) {
            QJsonArray all;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const QJsonObject &o : m_record) {
                    all.append(o);
                }
            }
            r.set_content(QJsonDocument(all).toJson(QJsonDocument::Compact).toStdString(), "application/json");
        });
        // Clears the record only: the nonces seen, the pending fault and the calls stay.
        server.Post("/sim/reset-requests", [this](const httplib::Request &, httplib::Response &r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_record.clear();
            r.set_content("ok\n", "text/plain");
        });
        server.Post("/sim/fault",
                    [this](const httplib::Request &q, httplib::Response &r) { setFault(toQt(q.body), r); });
        // Read through a content reader: the library's own reading refuses a body of more than 8 KB sent as a
        // form (what curl -d and clients that name no type send) with 413.
        server.Post("/sim/calls", [this](const httplib::Request &, httplib::Response &r,
                                         const httplib::ContentReader &read) { addCalls(read, r); });
        server.Post("/sim/generate", [this](const httplib::Request &q, httplib::Response &r) {
            bool ok = false;
            const int count = QString::fromStdString(q.get_param_value("count")).toInt(&ok);
            // A missing count reads as an empty string, which is no number, so it is refused like
            // a negative one. 0 is accepted.
            if (!ok || count < 0) {
                refuse(r, 400, "count must be a number of calls\n");
                return;
            }
            changeStore(r, [this, count] { m_store.generate(count); });
        });
        server.Get("/sim/calls", [this](const httplib::Request &, httplib::Response &r) {
            std::lock_guard<std::mutex> lock(m_mutex);
            r.set_content(m_store.all().toStdString(), "text/plain");
        });

        // Wrong paths are recorded too, so a test can see that a client asked for something the
        // exchange does not offer.
        const auto unknown = [this](const httplib::Request &q, httplib::Response &r) {
            r.status = 404;
            r.set_content("not found\n", "text/plain");
            record(q, r.status, QStringLiteral("not-found"), {});
        };
        // These match any path and so must stay behind the other routes, which they would
        // otherwise hide.
        server.Get(".*", unknown);
        server.Post(".*", unknown);
        server.Put(".*", unknown);
        server.Delete(".*", unknown);
    }

    // Gathers the body piece by piece and changes the store only at the end, so a refused body
    // adds nothing.
    void addCalls(const httplib::ContentReader &read, httplib::Response &r)
    {
        QByteArray lines;
        bool tooLarge = false;
        read([&lines, &tooLarge](const char *data, size_t length) {
            // Once set, the flag stays set; without that, a small piece after a refused large one
            // would be appended with a gap before it. A body of exactly MaxAddedBytes still
            // passes.
            tooLarge = tooLarge || size_t(lines.size()) + length > MaxAddedBytes;
            if (!tooLarge)
                lines.append(data, int(length));
            return true; // the rest is read all the same, so that the answer reaches the client
        });
        if (tooLarge)
            refuse(r, 413, "at most 64 MiB of lines at a time\n");
        else
            changeStore(r, [this, &lines] { m_store.append(lines); });
    }

    // The refusal of the control endpoints. It writes straight into the response, while the other
    // refuse() makes an Outcome for an exchange request.
    static void refuse(httplib::Response &r, int status, const char *why)
    {
        r.status = status;
        r.set_content(why, "text/plain");
    }

    // Changes the store under the lock and says so.
    template <typename Change> void changeStore(httplib::Response &r, Change change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change();
        r.set_content("ok\n", "text/plain");
    }

    // Replaces the pending fault by the one described in the JSON object. The object is checked
    // before the lock is taken, so a bad one gets 400 and leaves the pending fault as it was.
    void setFault(const QByteArray &json, httplib::Response &r)
    {
        static const QStringList modes = {QString(),
                                          QStringLiteral("none"),
                                          QStringLiteral("status"),
                                          QStringLiteral("delay"),
                                          QStringLiteral("hang"),
                                          QStringLiteral("close"),
                                          QStringLiteral("truncate"),
                                          QStringLiteral("large")};
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
        const QJsonObject o = doc.object();
        Fault f;
        f.mode = o.value(QStringLiteral("mode")).toString();
        // An object without a mode reads as the empty mode, which is in the list, so "{}" clears
        // the fault just as "none" does.
        if (!doc.isObject() || !modes.contains(f.mode)) {
            r.status = 400;
            r.set_content("expected {\"mode\": status|delay|hang|close|truncate|large|none, \"count\": N}\n",
                          "text/plain");
            return;
        }
        if (f.mode == QLatin1String("none")) {
            f.mode.clear();
        }
        // A field that is missing or of the wrong type takes the default given here, so
        // {"mode":"hang"} spoils exactly one request, and so does a count sent as a string.
        f.count = o.value(QStringLiteral("count")).toInt(1);
        f.after = o.value(QStringLiteral("after")).toInt(0);
        f.salt = o.value(QStringLiteral("salt")).toBool(false);
        f.status = o.value(QStringLiteral("status")).toInt(500);
        f.delayMs = o.value(QStringLiteral("delayMs")).toInt(2000);
        f.bytes = qint64(o.value(QStringLiteral("bytes")).toDouble(-1));
        f.announceCut = o.value(QStringLiteral("announce")).toString() == QLatin1String("cut");
        f.lines = o.value(QStringLiteral("lines")).toInt(0);
        f.lineBytes = o.value(QStringLiteral("lineBytes")).toInt(0);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fault = f;
        r.set_content("ok\n", "text/plain");
    }

    // Uses up one step of the pending fault and returns what to do with this request; an empty
    // mode means a normal answer. With after 1 and count 2, the first matching request passes, the
    // second and third are spoiled, and the fourth passes again. Checking and counting happen
    // under one lock, so requests that arrive together cannot take the same step twice.
    Fault takeFault(Endpoint endpoint)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fault.mode.isEmpty() || m_fault.count <= 0 || (endpoint == Endpoint::Salt && !m_fault.salt)) {
            return {};
        }
        if (m_fault.after > 0) {
            --m_fault.after;
            return {};
        }
        Fault taken = m_fault;
        // After the last one the whole fault is reset; taken is a copy and keeps its values.
        if (--m_fault.count == 0) {
            m_fault = Fault();
        }
        return taken;
    }

    // Waits up to ms milliseconds; false when the server stops meanwhile.
    bool pause(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_for() gives the mutex back while it waits, so other requests go on. It returns the
        // value of the condition at the end, which is true when stopping, hence the negation.
        return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
    }

    // Holds the connection without answering until the server stops or the
    // client gives up, then drops it.
    void hang(const httplib::Request &req)
    {
        // Looked up once, before the lock is taken, as this walks through the open descriptors.
        // When nothing is found, only the end of the server ends the wait.
        const int fd = connectionOf(req);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping && !(fd >= 0 && peerGone(fd))) {
            // Nothing signals the condition when a client leaves, so the loop looks again every
            // 100 ms. Only stop() wakes it earlier.
            m_wake.wait_for(lock, std::chrono::milliseconds(100));
        }
        lock.unlock();
        drop(req, fd);
    }

    // Breaks the connection without an answer. The default -2 means that the caller has not looked
    // for the descriptor yet; -1 means that it has and found none, and then nothing is shut down.
    static void drop(const httplib::Request &req, int fd = -2)
    {
        if (fd == -2) {
            fd = connectionOf(req);
        }
        if (fd >= 0) {
            // The library closes the descriptor itself; whatever it still
            // writes after this goes nowhere.
            shutdown(fd, SHUT_RDWR);
        }
    }

    // The path of each exchange request: take a fault, let it act, otherwise work out the answer
    // and record it. The modes status, hang and close act before answer(), so such requests are
    // not checked for authentication and leave the nonces and the store alone. The modes delay,
    // truncate and large go through the normal checks.
    void exchange(const httplib::Request &req, httplib::Response &res, Endpoint endpoint)
    {
        const Fault fault = takeFault(endpoint);
        const QString faultVerdict = QStringLiteral("fault:") + fault.mode;
        if (fault.mode == QLatin1String("status")) {
            res.status = fault.status;
            res.set_content("simulated failure\n", "text/plain");
            record(req, res.status, faultVerdict, {});
            return;
        }
        if (fault.mode == QLatin1String("hang")) {
            // Recorded before the wait, so a test can see the request while it is still hanging.
            // Status 0 stands for no HTTP answer.
            record(req, 0, faultVerdict, {});
            hang(req);
            return;
        }
        if (fault.mode == QLatin1String("close")) {
            record(req, 0, faultVerdict, {});
            drop(req);
            return;
        }
        // A delay that runs its full time falls through to the normal answer below.
        if (fault.mode == QLatin1String("delay") && !pause(fault.delayMs)) {
            record(req, 0, faultVerdict, QStringLiteral("stopped while delaying"));
            drop(req);
            return;
        }

        Outcome out = answer(req, endpoint, fault);
        // A refusal keeps its own verdict, so the record shows why it failed even though the fault
        // has been used up.
        if (out.status == 200 && !fault.mode.isEmpty()) {
            out.verdict = faultVerdict;
        }
        res.status = out.status;
        if (out.status == 200 && fault.mode == QLatin1String("truncate")) {
            // Shared, because the library calls the content provider only after this method has
            // returned and its locals are gone.
            const auto body = std::make_shared<std::string>(out.body.toStdString());
            // A body of 100 bytes is cut to 50 when bytes is -1. With bytes 500 the cut is brought
            // down to 99, so that at least one byte is missing.
            size_t cut = fault.bytes < 0 ? body->size() / 2 : size_t(fault.bytes);
            if (!body->empty() && cut >= body->size()) {
                cut = body->size() - 1;
            }
            if (fault.announceCut) {
                // The announced length agrees with what is sent, so the client sees a complete
                // HTTP answer and can notice the loss only in the content.
                res.set_content(body->substr(0, cut), out.contentType);
            } else {
                // The whole length is announced, the cut is sent, then the
                // connection is closed.
                res.set_content_provider(body->size(), out.contentType,
                                         [body, cut](size_t offset, size_t length, httplib::DataSink &sink) {
                                             // With 100 bytes and a cut of 50, the first call
                                             // writes 50 bytes. The next one starts at offset 50
                                             // and returns false, which makes the library break
                                             // off the answer 50 bytes short.
                                             if (offset >= cut) {
                                                 return false;
                                             }
                                             sink.write(body->data() + offset, std::min(length, cut - offset));
                                             return true;
                                         });
            }
        } else {
            res.set_content(out.body.toStdString(), out.contentType);
        }
        // Recorded before the library sends the answer, so a client that has its answer already
        // finds the request in /sim/requests.
        record(req, out.status, out.verdict, out.reason);
    }

    // Builds a refusal. The client gets a fixed text chosen by the status; the reason is kept for
    // the record only.
    Outcome refuse(int status, const QString &verdict, const QString &reason)
    {
        Outcome out;
        out.status = status;
        out.verdict = verdict;
        out.reason = reason;
        out.body = status == 401 ? "401 Unauthorized\n" : status == 404 ? "404 Not Found\n" : "400 Bad Request\n";
        return out;
    }

    // Works out the answer to one request: salt, then authentication, then the query, then the
    // store. The first check that fails decides the answer. The lock is held throughout, so the
    // nonce check and the reading of the store are not mixed with those of other requests; nothing
    // called from here may take it again.
    Outcome answer(const httplib::Request &req, Endpoint endpoint, const Fault &fault)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Comes before the authentication check, since a client needs the salt to build its
        // credentials.
        if (endpoint == Endpoint::Salt) {
            if (QString::fromStdString(req.matches[1].str()) != m_options.credentials.tenant) {
                return refuse(404, QStringLiteral("not-found"), QStringLiteral("unknown tenant"));
            }
            Outcome out;
            QJsonObject salt;
            salt.insert(QStringLiteral("salt"), m_options.credentials.salt);
            out.body = QJsonDocument(salt).toJson(QJsonDocument::Compact);
            out.contentType = "application/json";
            return out;
        }

        if (!m_options.noAuth) {
            QString why;
            if (endpoint == Endpoint::V3) {
                // Reading the header gives only one value, so a repeated header is refused first
                // and cannot hide behind a good one.
                why = req.get_header_value_count("Authorization") > 1
                          ? QStringLiteral("several Authorization headers")
                          : checkBasicAuthorization(toQt(req.get_header_value("Authorization")),
                                                    m_options.credentials.password);
            } else {
                // A pinned clock lets a test send a header with a fixed Created time.
                const QDateTime now = m_options.now.isValid() ? m_options.now : QDateTime::currentDateTimeUtc();
                why = req.get_header_value_count("X-authenticate") > 1
                          ? QStringLiteral("several X-authenticate headers")
                          : checkXAuthenticate(toQt(req.get_header_value("X-authenticate")), m_options.credentials, now,
                                               m_nonces);
            }
            // The checks return the reason for a refusal; an empty string means that the request
            // is accepted.
            if (!why.isEmpty()) {
                return refuse(401, QStringLiteral("unauthorized"), why);
            }
        }

        SimQuery query;
        // Latin-1 maps each byte to one character, so no byte sequence is rejected or merged here.
        const QString body = QString::fromLatin1(toQt(req.body));
        if (endpoint == Endpoint::V4) {
            QVector<int> n;
            for (int i = 1; i <= 6; ++i) {
                const std::string part = req.matches[i].str();
                // "05" is refused, but a single "0" passes, because a zero has a meaning in the
                // from-date.
                if (part.size() > 1 && part[0] == '0') {
                    return refuse(400, QStringLiteral("bad-request"), QStringLiteral("leading zero in the path"));
                }
                n.append(QString::fromStdString(part).toInt());
            }
            query.kind = SimQuery::ByStartDate;
            // The path pairs from and to by unit: /2024-2024/1-3/5-7 means 2024-01-05 to
            // 2024-03-07. A 0 in any from part leaves query.from unset, whereas the to-date must
            // be a real date.
            if (n[0] != 0 && n[2] != 0 && n[4] != 0) {
                query.from = QDate(n[0], n[2], n[4]);
                if (!query.from.isValid()) {
                    return refuse(400, QStringLiteral("bad-request"), QStringLiteral("invalid from-date"));
                }
            }
            query.to = QDate(n[1], n[3], n[5]);
            if (!query.to.isValid()) {
                return refuse(400, QStringLiteral("bad-request"), QStringLiteral("invalid to-date"));
            }
        } else {
            // A plain text search, so the tags must appear exactly like this, without attributes.
            if (!body.contains(QLatin1String("<tpbx_request>")) || !body.contains(QLatin1String("<cdr>"))) {
                return refuse(400, QStringLiteral("bad-request"), QStringLiteral("no tpbx_request/cdr element"));
            }
            bool present = false;
            const QString begin = element(body, QStringLiteral("begin"), &present);
            // Without a begin element query.begin stays invalid, and for V3 the from-date taken
            // from it does too. An element that is there but empty is refused.
            if (present) {
                query.begin = QDateTime::fromString(begin, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                if (!query.begin.isValid()) {
                    return refuse(400, QStringLiteral("bad-request"), QStringLiteral("invalid begin"));
                }
            }
            if (endpoint == Endpoint::V3) {
                query.kind = SimQuery::ByStartDate;
                query.from = query.begin.date();
                // The client sends the MD5 of the privacy password in hex, not the password. A
                // missing element gives an empty string, which does not match, so it is refused as
                // well.
                if (!m_options.privacyPassword.isEmpty() &&
                    element(body, QStringLiteral("privacy_password"), &present) !=
                        QString::fromLatin1(md5HexLatin1(m_options.privacyPassword))) {
                    return refuse(401, QStringLiteral("unauthorized"), QStringLiteral("wrong privacy password"));
                }
            } else {
                const QString limit = element(body, QStringLiteral("limit"), &present);
                bool ok = true;
                // Without a limit element the query keeps its default and ok stays true; an empty
                // or non-numeric one is refused.
                if (present) {
                    query.limit = limit.toULongLong(&ok);
                }
                if (!ok) {
                    return refuse(400, QStringLiteral("bad-request"), QStringLiteral("invalid limit"));
                }
                const std::pair<const char *, bool *> flags[] = {{"quarnExcludeLocal", &query.exclLocal},
                                                                 {"quarnExcludeIn", &query.exclIncoming},
                                                                 {"quarnExcludeOut", &query.exclOutgoing}};
                for (const auto &flag : flags) {
                    const QString value = element(body, QLatin1String(flag.first), &present);
                    // Only the exact lower-case words pass, so "1" or "TRUE" gives 400. A missing
                    // flag is not an error and counts as false.
                    if (present && value != QLatin1String("true") && value != QLatin1String("false")) {
                        return refuse(400, QStringLiteral("bad-request"),
                                      QStringLiteral("%1 must be true or false").arg(QLatin1String(flag.first)));
                    }
                    *flag.second = value == QLatin1String("true");
                }
            }
        }

        // Done after the checks, so a refused request adds nothing, and before the query, so this
        // very answer can include the new calls. They stay in the store for later requests.
        if (fault.mode == QLatin1String("large")) {
            m_store.generate(fault.lines);
            if (fault.lineBytes > 0) {
                m_store.generateLong(fault.lineBytes);
            }
        }
        Outcome out;
        out.body = m_store.answer(query, m_options.junk);
        return out;
    }

    // Adds one request to the list behind /sim/requests and, unless quiet, prints a line for it.
    // It takes the mutex itself, so call it without the lock; status 0 means that no answer was
    // sent.
    void record(const httplib::Request &req, int status, const QString &verdict, const QString &reason)
    {
        QJsonObject headers;
        for (const auto &h : req.headers) {
            // The library adds the connection's ends as pseudo headers.
            if (h.first == "LOCAL_ADDR" || h.first == "LOCAL_PORT" || h.first == "REMOTE_ADDR" ||
                h.first == "REMOTE_PORT") {
                continue;
            }
            const QString name = QString::fromStdString(h.first);
            const QByteArray raw = toQt(h.second);
            QString value = QString::fromUtf8(raw);
            // Bytes that are not valid UTF-8 do not survive the way there and back. They are then
            // read as Latin-1, so a lone byte 0xFC is shown as "ü" and not as a replacement
            // character.
            if (value.toUtf8() != raw) {
                value = QString::fromLatin1(raw);
            }
            // A JSON object holds one value for a name, so repeated headers are joined: "a" and
            // "b" become "a, b".
            headers.insert(name, headers.contains(name) ? headers.value(name).toString() + QStringLiteral(", ") + value
                                                        : value);
        }
        QJsonObject o;
        o.insert(QStringLiteral("method"), QString::fromStdString(req.method));
        o.insert(QStringLiteral("path"), QString::fromStdString(req.path));
        o.insert(QStringLiteral("target"), QString::fromStdString(req.target));
        o.insert(QStringLiteral("headers"), headers);
        o.insert(QStringLiteral("body"), QString::fromLatin1(toQt(req.body)));
        o.insert(QStringLiteral("verdict"), verdict);
        o.insert(QStringLiteral("reason"), reason);
        o.insert(QStringLiteral("status"), status);
        // The side is told by the local port alone, which works because main() refuses equal
        // ports.
        o.insert(QStringLiteral("tls"), m_tlsServer && req.local_port == m_options.tlsPort);
        o.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_record.push_back(o);
        }
        if (!m_options.quiet) {
            // Goes to stderr, so that stdout carries only the lines that say where the server
            // listens.
            std::fprintf(stderr, "%s %s -> %d %s%s\n", req.method.c_str(), req.target.c_str(), status,
                         qPrintable(verdict), reason.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + reason + ')'));
        }
    }

    // Sets up one server and takes its port. The settings must come before bind_to_port(), which
    // applies the socket options to the socket it creates.
    bool bind(httplib::Server &server, int port)
    {
        // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT,
        // which would let two simulators share one address unnoticed.
        server.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Hanging and delayed answers each hold a worker.
        server.new_task_queue = [] {
            // The library owns the pool and deletes it. Each server gets its own, so requests
            // hanging on one side do not use up the workers of the other.
            return new httplib::ThreadPool(48);
        };
        // In seconds. An idle connection holds a worker as well, so a short time frees it soon.
        server.set_keep_alive_timeout(2);
        return server.bind_to_port(m_options.address.toStdString(), port);
    }

    // Not guarded by the mutex: set in the constructor and only read after that.
    Options m_options;
    httplib::Server m_server;
    std::unique_ptr<httplib::SSLServer> m_tlsServer; // HTTPS, with the same endpoints
    std::mutex m_mutex;                              // guards everything below
    std::condition_variable m_wake;
    bool m_stopping = false;
    CallStore m_store;
    // Oldest first; it grows until /sim/reset-requests clears it.
    std::vector<QJsonObject> m_record;
    // Handed to each X-authenticate check and kept for the whole run, across resets of the record.
    QSet<QString> m_nonces;
    Fault m_fault;
    // Calls added by feed() alone. Those from the start, /sim/generate or a large fault do not
    // count, so they do not slow the feed down.
    qint64 m_fed = 0;
};

// Exit code 2 stands for a start that cannot work as ordered: bad options, or a certificate or key
// that does not load. 1 means that listening failed or ended by itself.
int usage(const QString &message)
{
    std::fprintf(stderr, "tqc-exchange-sim: %s\n", qPrintable(message));
    return 2;
}

} // namespace

// Reads the options, blocks the stop signals, takes the ports, and then serves on a second thread
// while this one waits for a signal, the end of the lifetime or the end of the server. The order
// matters: threads inherit the signal mask, and the listening lines may be printed only once the
// ports are taken.
int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCommandLineParser parser;
    const QList<QCommandLineOption> valued = {
        {QStringLiteral("address"), QString(), QStringLiteral("A")},
        {QStringLiteral("port"), QString(), QStringLiteral("P")},
        {QStringLiteral("lifetime"), QString(), QStringLiteral("S")},
        {QStringLiteral("tenant"), QString(), QStringLiteral("T")},
        {QStringLiteral("salt"), QString(), QStringLiteral("S")},
        {QStringLiteral("user"), QString(), QStringLiteral("U")},
        {QStringLiteral("password"), QString(), QStringLiteral("P")},
        {QStringLiteral("privacy-password"), QString(), QStringLiteral("PP")},
        {QStringLiteral("calls"), QString(), QStringLiteral("N")},
        {QStringLiteral("first-id"), QString(), QStringLiteral("ID")},
        {QStringLiteral("start"), QString(), QStringLiteral("T")},
        {QStringLiteral("rate"), QString(), QStringLiteral("R")},
        {QStringLiteral("created-window"), QString(), QStringLiteral("S")},
        {QStringLiteral("now"), QString(), QStringLiteral("T")},
        {QStringLiteral("seed"), QString(), QStringLiteral("N")},
        {QStringLiteral("tls-cert"), QString(), QStringLiteral("PEM")},
        {QStringLiteral("tls-key"), QString(), QStringLiteral("PEM")},
        {QStringLiteral("tls-port"), QString(), QStringLiteral("P")},
    };
    parser.addOptions(valued);
    for (const char *flag : {"no-auth", "junk", "quiet", "stop-with-parent"}) {
        parser.addOption(QCommandLineOption(QString::fromLatin1(flag)));
    }
    parser.addOption(QCommandLineOption(QStringLiteral("help")));
    // parse() only reports an error, whereas process() would end the program with an exit code of
    // its own.
    if (!parser.parse(arguments)) {
        return usage(parser.errorText());
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("tqc-exchange-sim: imitates the exchange's REST interface over HTTP for tests and the demo.\n"
                    "Options and endpoints: docs/simulator.md\n");
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usage(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    }

    Options o;
    o.credentials.tenant = QStringLiteral("default");
    o.credentials.salt = QStringLiteral("c2FsdHktc2FsdA");
    o.credentials.user = QStringLiteral("admin");
    o.credentials.password = QStringLiteral("secret");
    o.start = QDateTime(QDate::currentDate(), QTime(8, 0));
    // Reads one numeric option into a field of any number type. An option that was not given
    // leaves the default and counts as success.
    const auto number = [&](const char *name, auto &target) {
        const QString key = QString::fromLatin1(name);
        if (!parser.isSet(key)) {
            return true;
        }
        using T = std::remove_reference_t<decltype(target)>;
        bool ok = false;
        if constexpr (std::is_floating_point_v<T>) {
            const double value = parser.value(key).toDouble(&ok);
            ok = ok && value >= 0;
            target = T(value);
        } else {
            // Parsed as the widest unsigned type and then compared with the field's own maximum,
            // so --calls 3000000000 is refused for an int instead of wrapping round. A minus sign
            // fails the parsing.
            const qulonglong value = parser.value(key).toULongLong(&ok);
            ok = ok && value <= qulonglong(std::numeric_limits<T>::max());
            target = T(value);
        }
        return ok;
    };
    qint64 window = o.credentials.createdWindowSecs;
    if (!number("port", o.port) || !number("lifetime", o.lifetimeSecs) || !number("calls", o.calls) ||
        !number("first-id", o.firstId) || !number("rate", o.rate) || !number("created-window", window) ||
        !number("seed", o.seed) || !number("tls-port", o.tlsPort)) {
        return usage(QStringLiteral("numeric options take non-negative numbers"));
    }
    o.credentials.createdWindowSecs = window;
    const auto text = [&](const char *name, QString &target) {
        if (parser.isSet(QString::fromLatin1(name))) {
            target = parser.value(QString::fromLatin1(name));
        }
    };
    text("address", o.address);
    text("tenant", o.credentials.tenant);
    text("salt", o.credentials.salt);
    text("user", o.credentials.user);
    text("password", o.credentials.password);
    text("privacy-password", o.privacyPassword);
    text("tls-cert", o.tlsCert);
    text("tls-key", o.tlsKey);
    // True when exactly one of the two is given.
    if (o.tlsCert.isEmpty() != o.tlsKey.isEmpty()) {
        return usage(QStringLiteral("--tls-cert and --tls-key go together"));
    }
    // Both sides listen on the same address, and record() tells them apart by the port.
    if (!o.tlsCert.isEmpty() && o.tlsPort == o.port) {
        return usage(QStringLiteral("--tls-port must differ from --port"));
    }
    if (parser.isSet(QStringLiteral("start"))) {
        // Taken as local time, like the default of 08:00 today.
        o.start = QDateTime::fromString(parser.value(QStringLiteral("start")), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
        if (!o.start.isValid()) {
            return usage(QStringLiteral("--start takes yyyy-MM-ddTHH:mm:ss"));
        }
    }
    if (parser.isSet(QStringLiteral("now"))) {
        o.now = QDateTime::fromString(parser.value(QStringLiteral("now")), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
        // Parsing treats the quoted Z as a plain letter and gives local time. This relabels it
        // without shifting the clock, so 12:00:00Z stays 12:00:00 in UTC.
        o.now.setTimeSpec(Qt::UTC);
        if (!o.now.isValid()) {
            return usage(QStringLiteral("--now takes yyyy-MM-ddTHH:mm:ssZ"));
        }
    }
    o.noAuth = parser.isSet(QStringLiteral("no-auth"));
    o.junk = parser.isSet(QStringLiteral("junk"));
    o.quiet = parser.isSet(QStringLiteral("quiet"));
    o.stopWithParent = parser.isSet(QStringLiteral("stop-with-parent"));
    // Checked before any socket is opened, so the simulator cannot be reached from another
    // machine.
    if (!isLoopback(o.address)) {
        return usage(QStringLiteral("refusing to listen on %1: only literal loopback addresses (127.0.0.0/8, ::1)")
                         .arg(o.address));
    }

    // Stop requests are taken by the main thread only; every thread started
    // from here on inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // sigtimedwait() below needs the signals blocked; unblocked, they would end the process at
    // once by their default action, without sim.stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection that the client has closed would otherwise kill the whole process;
    // now the write just fails.
    signal(SIGPIPE, SIG_IGN);
    if (o.stopWithParent) {
        const pid_t parent = getppid();
        // The signal is SIGTERM, which is blocked above, so the parent's death is handled by the
        // main loop like any other stop request.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no signal will come. The process then has
        // a new parent, which shows here.
        if (getppid() != parent) {
            return 0;
        }
    }

    ExchangeSim sim(o);
    if (!sim.tlsValid()) {
        std::fprintf(stderr, "tqc-exchange-sim: cannot load the certificate %s or the key %s\n", qPrintable(o.tlsCert),
                     qPrintable(o.tlsKey));
        return 2;
    }
    const QString url =
        QStringLiteral("http://%1:%2")
            .arg(o.address.contains(QLatin1Char(':')) ? QLatin1Char('[') + o.address + QLatin1Char(']') : o.address)
            .arg(o.port);
    if (!sim.bind()) {
        std::fprintf(stderr, "tqc-exchange-sim: cannot listen on %s\n", qPrintable(url));
        return 1;
    }
    std::atomic<bool> ended{false};
    std::thread server([&] {
        sim.listen();
        // Lets the main loop notice a server that ended without being asked.
        ended = true;
    });
    if (!o.tlsCert.isEmpty()) {
        // Printed first: a reader that waits for the plain line finds both.
        std::printf("listening on https://%s:%d\n",
                    qPrintable(o.address.contains(QLatin1Char(':')) ? QLatin1Char('[') + o.address + QLatin1Char(']')
                                                                    : o.address),
                    o.tlsPort);
    }
    std::printf("listening on %s\n", qPrintable(url));
    // Stdout to a pipe is buffered in blocks, so without this a program waiting for the line would
    // not see it.
    std::fflush(stdout);

    // The steady clock does not jump when the system time is set, so lifetime and feed stay even.
    const auto started = std::chrono::steady_clock::now();
    int exitCode = 0;
    for (;;) {
        timespec tick{0, 100 * 1000 * 1000};
        // Waits at most 100 ms for a stop signal, which also sets the pace of the checks and the
        // feed below. A timeout returns -1 and the loop goes on.
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
            break;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (o.lifetimeSecs > 0 && elapsed >= o.lifetimeSecs) {
            break;
        }
        if (ended) {
            std::fprintf(stderr, "tqc-exchange-sim: the server stopped unexpectedly\n");
            exitCode = 1;
            break;
        }
        sim.feed(elapsed);
    }
    // stop() must come first: it makes listen() return, and only then can join() finish. The join
    // also keeps sim and ended alive for as long as the thread uses them.
    sim.stop();
    server.join();
    return exitCode;
}
