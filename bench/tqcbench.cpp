// tqc-bench: figures of the answer path, the delivery, the authentication header and the start-up.
//
// Run without --phase, it drives everything and prints a table: it writes the answers, then starts itself again
// once per measurement with --phase (answer, deliver, baseline, reference) in a working folder of that run's own,
// so that every peak resident size (VmHWM) belongs to one measurement alone. Figures are printed, never checked
// against a limit; the exit status says only whether the runs worked and the fast path equalled the plain one.

#include "answergenerator.h"
#include "referencepath.h"

#include "mainwindow/mainwindow.h"
#include "tests/support/connectorprocess.h"
#include "tests/support/fakereply.h"
#include "tests/support/mainwindowprobe.h"
#include "sigilbox.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using Result = QMap<QString, QString>;

// The simulator is started with this same password, user, tenant and salt, so they must stay in
// step with what the windows are given.
const QString kPassword = QStringLiteral("secret");
const QString kUser = QStringLiteral("admin");
const QString kTenant = QStringLiteral("default");
const QString kSalt = QStringLiteral("c2FsdHktc2FsdA");
// The simulator and the answer server both listen on port 80, so each has a loopback address of
// its own.
const QString kSimAddress = QStringLiteral("127.0.0.200");
// Nothing listens here: the request a window sends when it starts is refused on the spot and never leaves the host.
const QString kNobodyAddress = QStringLiteral("127.0.0.201");
// The first generated call is on 7 March 2021, later than this day but in the same month, so the
// first line does not end the renumbering by a change of month.
const QDate kFromDate(2021, 3, 1);
constexpr quint64 kReorderStart = 700000;

// One stream serves the whole process. Its text is held back until Qt::endl flushes it, so a line
// that a parent process waits for has to end that way.
QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// ---- measuring --------------------------------------------------------------------------------------------------

// A field of /proc/self/status in KiB (VmRSS: now; VmHWM: the peak so far).
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // With the colon in the key, a field name cannot match a longer one that begins alike.
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For "VmHWM:     5120 kB" the rest of the line is trimmed to "5120 kB" and its first word
        // gives 5120. A field that is not found ends in -1.
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Processor time of the whole process, all its threads together, so it can exceed the wall time
// when work is shared out and stays below it when the process waits.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The system-wide monotonic clock, comparable between processes.
qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The longest time the event loop did not come round: a 5 ms timer notes how late each tick is.
struct BlockWatch
{
    QTimer ticker;
    // Set at construction, so the time between building the watch and the first tick of a running
    // event loop is counted as well.
    qint64 last = monotonicNs();
    qint64 longestNs = 0;
    qint64 longestEndNs = 0; // when the longest block ended
    BlockWatch()
    {
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [this] { sample(); });
        ticker.start(5);
    }
    // The 5 ms interval is taken off: a tick 12 ms after the one before counts as a block of 7 ms.
    // Only a longer block replaces the one noted, so on a tie the earlier end time stays.
    void sample()
    {
        const qint64 now = monotonicNs();
        if (now - last - 5000000 > longestNs) {
            longestNs = now - last - 5000000;
            longestEndNs = now;
        }
        last = now;
    }
};

// Both clocks start at construction and are never stopped. report only reads them, so it can be
// called again later in the same measurement, with a suffix that keeps the second pair of figures
// apart from the first.
struct Stopwatch
{
    QElapsedTimer wall;
    double cpuStart = cpuSeconds();
    Stopwatch() { wall.start(); }
    void report(Result &r, const QString &suffix = QString()) const
    {
        r[QStringLiteral("wall") + suffix] = QString::number(double(wall.nsecsElapsed()) / 1e9, 'g', 9);
        r[QStringLiteral("cpu") + suffix] = QString::number(cpuSeconds() - cpuStart, 'g', 9);
    }
};

// Sixteen hexadecimal digits keep the printed results short and are enough to tell outputs apart.
// A file that cannot be opened gives a word that no digest can equal.
QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("missing");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex().left(16);
}

// An empty result stands for an empty file as well as for one that cannot be opened; callers here
// do not tell the two apart.
QByteArray readWhole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Last id 4200049, no renumbering, midnight of 1 March and nothing pending give
// "4200049/0/2021-03-01T00:00:00/0". The text holds no blank, because runChild splits results at
// blanks. It is compared as a whole between runs and with the plain implementation.
void putState(Result &r, const CdrPollState &s)
{
    r[QStringLiteral("state")] = QStringLiteral("%1/%2/%3T%4/%5")
                                     .arg(s.lastCallId)
                                     .arg(s.reorderCallId)
                                     .arg(s.fromDate.toString(Qt::ISODate), s.fromTime.toString(Qt::ISODate))
                                     .arg(s.pendingLines);
}

// The counterpart of the parsing in runChild: one line, pairs separated by blanks, key and value
// by the first '='. A value with a blank in it would be cut short there.
void printResult(const Result &r)
{
    out() << "RESULT";
    for (auto it = r.cbegin(); it != r.cend(); ++it)
        out() << ' ' << it.key() << '=' << it.value();
    out() << Qt::endl;
}

// tqc.ini of a complete configuration, so that the window starts polling at once instead of asking for settings.
void writeSettings(const QString &folder, int tvers, const QString &address, quint64 lastCallId, quint64 reorder)
{
    QSettings ini(folder + QStringLiteral("/tqc.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("TQC"));
    // The callers pass 3 for a V3 exchange and 41 for V4new, which fetches a salt before it asks
    // for the calls.
    ini.setValue(QStringLiteral("Tvers"), tvers);
    ini.setValue(QStringLiteral("taddress"), address);
    ini.setValue(QStringLiteral("username"), kUser);
    ini.setValue(QStringLiteral("ttenantDomain"), kTenant);
    ini.setValue(QStringLiteral("updateInterval"), 60);
    // The folder itself is not created here: each caller makes "/out" before a window or connector
    // delivers into it.
    ini.setValue(QStringLiteral("quarnTxtPath"), folder + QStringLiteral("/out"));
    ini.setValue(QStringLiteral("fromDate"), kFromDate.toString(QStringLiteral("yyyy-MM-dd")));
    ini.setValue(QStringLiteral("fromTime"), QStringLiteral("00:00:00"));
    ini.setValue(QStringLiteral("lastCallId"), lastCallId);
    ini.setValue(QStringLiteral("reorderCallId"), reorder);
    ini.endGroup();
    // The file has to be on the disk before the window, or a connector in another process, opens
    // it.
    ini.sync();
}

// These values must match what writeSettings puts into tqc.ini: the plain implementation starts
// from this state, the window from that file, and their final states are compared.
CdrPollState startState(quint64 lastCallId, quint64 reorder)
{
    CdrPollState state;
    state.lastCallId = lastCallId;
    state.reorderCallId = reorder;
    state.fromDate = kFromDate;
    state.fromTime = QTime(0, 0, 0);
    return state;
}

// ---- phases (child processes) -----------------------------------------------------------------------------------

struct PhaseArgs
{
    QString answer;  // the answer file
    QString tmp;     // deliver: the temporary file to hand over
    QString address; // serve: where to listen; stream: the exchange's address as typed
    int tvers = 3;
    qint64 rate = 0; // serve: bytes per second at most; 0: as fast as the connection takes them
    // The number of lines in the answer: the answer phase takes it as its call limit, and
    // "generate" writes that many. The other phases do not use it.
    quint64 lines = 0;
    quint64 lastCallId = 0;
    // The number to continue renumbering from; 0 leaves the ids as they are.
    quint64 reorder = 0;
};

// The real answer path: a window as the program builds it, handleRestApiResponse on a finished reply over the
// answer in memory. The call limit equals the answer's lines, so the answer ends in the re-poll branch and the
// hand-over is left to the deliver phase, measured on its own.
int phaseAnswer(const PhaseArgs &a)
{
    // runChild starts every phase in a folder of that run's own, so settings, output and temporary
    // files of different runs never meet.
    const QString folder = QDir::currentPath();
    writeSettings(folder, 3, kNobodyAddress, a.lastCallId, a.reorder);
    QDir().mkpath(folder + QStringLiteral("/out"));
    const QByteArray body = readWhole(a.answer);
    MainWindow window(QString(), QString(), kPassword, true, 3600);
    MainWindowProbe probe(&window);
    probe.callLimit() = a.lines;

    Result r;
    // Read with the answer loaded and the window built, just before the measured call, so the
    // growth up to the later peak can be told from what was there already.
    r[QStringLiteral("rssBefore")] = QString::number(statusKiB("VmRSS"));
    r[QStringLiteral("hwmBefore")] = QString::number(statusKiB("VmHWM"));
    auto *reply = new testsupport::FakeReply(body);
    {
        const Stopwatch watch;
        probe.handleAnswer(reply);
        watch.report(r);
    }
    // Objects released with deleteLater are normally deleted by the event loop, which this phase
    // never enters, so the pending deletions are carried out by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    r[QStringLiteral("peak")] = QString::number(statusKiB("VmHWM"));
    r[QStringLiteral("bytes")] = QString::number(body.size());
    r[QStringLiteral("digest")] = QString::fromLatin1(fileDigest(probe.tmpFilePath()));
    // benchAnswers passes this path to the deliver phase, so the file has to outlive this process.
    r[QStringLiteral("tmp")] = probe.tmpFilePath();
    putState(r, probe.state());
    printResult(r);
    return 0;
}

// copyFile on a temporary file left by the answer phase. The window starts with a temporary folder of its own
// (so its start-up finds nothing to hand over) and is then pointed at that file.
int phaseDeliver(const PhaseArgs &a)
{
    const QString folder = QDir::currentPath();
    writeSettings(folder, 3, kNobodyAddress, a.lastCallId, a.reorder);
    QDir().mkpath(folder + QStringLiteral("/out"));
    MainWindow window(QString(), QString(), kPassword, true, 3600);
    MainWindowProbe probe(&window);
    probe.setTmpFilePath(a.tmp);
    // Taken before the hand-over, since a successful one leaves no temporary file to measure.
    const qint64 bytes = QFileInfo(a.tmp).size();

    Result r;
    r[QStringLiteral("rssBefore")] = QString::number(statusKiB("VmRSS"));
    r[QStringLiteral("hwmBefore")] = QString::number(statusKiB("VmHWM"));
    {
        const Stopwatch watch;
        probe.deliver();
        watch.report(r);
    }
    r[QStringLiteral("peak")] = QString::number(statusKiB("VmHWM"));
    r[QStringLiteral("bytes")] = QString::number(bytes);
    const QString delivered = folder + QStringLiteral("/out/quarnCdr.txt");
    r[QStringLiteral("digest")] = QString::fromLatin1(fileDigest(delivered));
    // The parent accepts only "no": a hand-over that leaves its temporary file behind counts as a
    // failure even when the delivered bytes are right.
    r[QStringLiteral("tmpLeft")] = QFile::exists(a.tmp) ? QStringLiteral("yes") : QStringLiteral("no");
    printResult(r);
    return 0;
}

// The limit of line I/O: the same reply read in large blocks, cut into lines, every line appended to a file
// through a large stdio buffer. No parsing, no decisions. Reported twice: once the lines are with the operating
// system, and once they are on the disk (fsync), as the answer path has them before its commit point.
int phaseBaseline(const PhaseArgs &a)
{
    const QByteArray body = readWhole(a.answer);
    testsupport::FakeReply reply(body);
    const QString path = QDir::currentPath() + QStringLiteral("/baseline.txt");
    Result r;
    quint64 lines = 0;
    {
        const Stopwatch watch;
        FILE *file = std::fopen(QFile::encodeName(path).constData(), "ab");
        if (!file)
            return 1;
        // A stream's buffer can only be set before the first read or write on it. With a null
        // pointer the library allocates the 1 MiB itself.
        std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
        QByteArray block(1 << 20, Qt::Uninitialized);
        QByteArray partial;
        // Drops one carriage return before the line feed and always writes a line feed, so a last
        // line that came without one is completed.
        const auto put = [&](const char *line, size_t length) {
            if (length > 0 && line[length - 1] == '\r')
                --length;
            std::fwrite(line, 1, length, file);
            std::fputc('\n', file);
            ++lines;
        };
        qint64 got;
        while ((got = reply.read(block.data(), block.size())) > 0) {
            const char *p = block.constData();
            const char *const end = p + got;
            // A line feed at the very end of the block makes p equal to end; memchr then searches
            // zero bytes and returns null, which ends the loop.
            while (const char *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)))) {
                // The beginning of this line came with an earlier block. If that block ended in
                // "TPBX 42" and this one starts with "00000 ", the two are joined here before the
                // line is written.
                if (!partial.isEmpty()) {
                    partial.append(p, int(lf - p));
                    put(partial.constData(), size_t(partial.size()));
                    partial.clear();
                } else {
                    put(p, size_t(lf - p));
                }
                p = lf + 1;
            }
            // What follows the last line feed waits for the next block. A line longer than a whole
            // block simply grows here over several rounds.
            partial.append(p, int(end - p));
        }
        // An answer that does not end in a line feed leaves its last line here.
        if (!partial.isEmpty())
            put(partial.constData(), size_t(partial.size()));
        if (std::fflush(file) != 0)
            return 1;
        // The stopwatch runs on after this report, so the "Durable" figures below include these
        // and add the fsync.
        watch.report(r);
        if (::fsync(fileno(file)) != 0)
            return 1;
        watch.report(r, QStringLiteral("Durable"));
        if (std::fclose(file) != 0)
            return 1;
    }
    r[QStringLiteral("peak")] = QString::number(statusKiB("VmHWM"));
    r[QStringLiteral("bytes")] = QString::number(body.size());
    r[QStringLiteral("lines")] = QString::number(lines);
    printResult(r);
    return 0;
}

// A one-answer exchange for the streaming phase: answers the first request on port 80 of `address` with the answer
// file, sent from the disk as fast as the connection takes it, and prints when its last byte went to the connection.
int phaseServe(const PhaseArgs &a)
{
    QFile answer(a.answer);
    if (!answer.open(QIODevice::ReadOnly))
        return 1;
    QTcpServer server;
    // The port is fixed because the window is given an address without a port. Ports below 1024
    // usually need a privilege, without which listening fails and the phase ends with status 1.
    if (!server.listen(QHostAddress(a.address), 80))
        return 1;
    // startServer waits for this word before it lets a window connect, so it may be printed only
    // once listening has succeeded.
    out() << "listening" << Qt::endl;
    QEventLoop loop;
    // Ends the process when nobody connects or a connection hangs. It is longer than the 590 s a
    // streaming window gets, so the server does not give up first.
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    QTcpSocket *socket = nullptr;
    QByteArray request;
    bool sending = false;
    qint64 lastByteNs = 0;
    QElapsedTimer sendClock;
    qint64 handedOver = 0;
    bool paused = false;
    // Declared before it is assigned because the body names it: the timer inside calls send again.
    std::function<void()> send;
    send = [&] {
        paused = false;
        // Refilled whenever the connection has taken most of what was handed to it, at no more than the rate.
        while (socket->bytesToWrite() < (1 << 20) && !answer.atEnd()) {
            // The rate bounds the total since the start, not the single block: at 125000000 bytes
            // per second, 10 ms allow 1250000 bytes, so after 1000000 handed over another 250000
            // may go. Without a rate the large constant leaves the block size below as the only
            // limit.
            const qint64 allowed =
                a.rate > 0 ? qint64(double(a.rate) * double(sendClock.nsecsElapsed()) / 1e9) - handedOver : 1 << 30;
            if (allowed <= 0) {
                // One timer at a time: while paused is set, bytesWritten does not call send
                // either, so ticks cannot pile up. send clears the flag when the timer runs it.
                if (!paused) {
                    paused = true;
                    QTimer::singleShot(2, &loop, [&] { send(); });
                }
                return;
            }
            // Blocks of at most 256 KiB keep the socket's queue near 1 MiB, whatever the size of
            // the file.
            const QByteArray block = answer.read(qMin<qint64>(allowed, 256 * 1024));
            handedOver += block.size();
            socket->write(block);
        }
        // Reaching the end of the file is not enough, as much of it may still be queued in the
        // socket. A later bytesWritten calls send again, and the time is taken when the queue is
        // empty. The test on lastByteNs keeps the first time.
        if (answer.atEnd() && lastByteNs == 0 && socket->bytesToWrite() == 0) {
            lastByteNs = monotonicNs();
            socket->disconnectFromHost();
        }
    };
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        socket = server.nextPendingConnection();
        // Only one connection is served. Closing the listener does not touch the socket already
        // accepted.
        server.close();
        QObject::connect(socket, &QTcpSocket::readyRead, [&] {
            // A request can arrive in several pieces, so it is collected until the blank line that
            // ends its head has come. Once sending has begun, further input is ignored.
            request += socket->readAll();
            const int end = request.indexOf("\r\n\r\n");
            if (sending || end < 0)
                return;
            // Header names may come in upper or lower case, so the head is lowered before the
            // search. 15 is the length of "content-length:", and without that header the body
            // counts as empty.
            const QByteArray headers = request.left(end).toLower();
            const int at = headers.indexOf("content-length:");
            const int length = at < 0 ? 0 : headers.mid(at + 15, headers.indexOf('\r', at) - at - 15).trimmed().toInt();
            // The body has to be complete before the answer starts. With the head ending at 200
            // and a length of 120, 324 bytes are needed, 4 of them for the blank line.
            if (request.size() < end + 4 + length)
                return;
            sending = true;
            // Started with the answer and not with the process, or the time spent waiting for a
            // request would add to what the rate allows.
            sendClock.start();
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                          QByteArray::number(answer.size()) + "\r\n\r\n");
            send();
        });
        QObject::connect(socket, &QTcpSocket::bytesWritten, [&] {
            if (sending && !paused)
                send();
        });
        // Reached after a complete answer and also when the window aborts early. In the second
        // case lastByteNs is still 0 and the phase ends with status 1.
        QObject::connect(socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    });
    loop.exec();
    // Printed even after an abort, because benchEndlessLine needs the number of bytes sent;
    // benchStreaming reads the line after it.
    out() << "RESULT sent=" << handedOver << Qt::endl;
    out() << "RESULT lastByte=" << lastByteNs << Qt::endl;
    return lastByteNs > 0 ? 0 : 1;
}

// One poll of a window as the program builds it, against a real exchange over loopback: the peak resident size of
// the whole process, when the answer was handled (to compare with the exchange's last byte), and the longest time
// the event loop was blocked from the window's construction on.
int phaseStream(const PhaseArgs &a)
{
    // dlsym finds the symbol only when the library was loaded into this process, so its absence
    // shows that LD_PRELOAD had no effect.
    if (a.address == QLatin1String("pbx.bench.invalid") && !dlsym(RTLD_DEFAULT, "tqc_slow_resolver_loaded")) {
        out() << "the stand-in resolver is not loaded: the name would go to a real name server" << Qt::endl;
        return 1;
    }
    const QString folder = QDir::currentPath();
    writeSettings(folder, a.tvers, a.address, a.lastCallId, 0);
    QDir().mkpath(folder + QStringLiteral("/out"));
    Result r;
    r[QStringLiteral("rssBefore")] = QString::number(statusKiB("VmRSS"));
    MainWindow window(QString(), QString(), kPassword, true, 3600);
    MainWindowProbe probe(&window);
    // The poll time printed below runs from here, so building the window is not part of it.
    const qint64 sentNs = monotonicNs();
    BlockWatch watch;
    qint64 mostWaiting = 0; // bytes of the answer waiting unread in the reply
    // Replies are children of their network manager, which is how they are found here. They are
    // looked at once per tick, so a short peak between two ticks is missed.
    QObject::connect(&watch.ticker, &QTimer::timeout, [&] {
        for (QNetworkReply *reply : probe.networkManager().findChildren<QNetworkReply *>())
            mostWaiting = qMax(mostWaiting, reply->bytesAvailable());
    });
    QEventLoop loop;
    qint64 doneNs = 0;
    // Queued after the window's own handling of the finished reply, so it runs once that has returned; the rest of
    // a large answer may then still be read a slice at a time, and a large hand-over still runs on its own thread:
    // the answer is done once both have ended.
    std::function<void()> whenDelivered = [&] {
        // Asked again every millisecond, so the time noted as done can be late by about that much.
        if (probe.answerUnderWay() || probe.handOverUnderWay()) {
            QTimer::singleShot(1, &loop, whenDelivered);
            return;
        }
        doneNs = monotonicNs();
        // The handling of the finished answer is the last block; no tick follows it.
        watch.sample();
        loop.quit();
    };
    QObject::connect(&probe.networkManager(), &QNetworkAccessManager::finished, &loop, whenDelivered,
                     Qt::QueuedConnection);
    // Without this limit an answer that never finishes would keep the process waiting. doneNs is
    // then still 0, and the phase fails without printing figures.
    QTimer::singleShot(590000, &loop, &QEventLoop::quit);
    loop.exec();
    if (doneNs == 0)
        return 1;
    r[QStringLiteral("done")] = QString::number(doneNs);
    r[QStringLiteral("poll")] = QString::number(double(doneNs - sentNs) / 1e9, 'g', 9);
    r[QStringLiteral("block")] = QString::number(double(watch.longestNs) / 1e6, 'f', 1);
    // Negative: the longest block was the handling of the finished answer.
    r[QStringLiteral("blockEndToDone")] = QString::number(double(doneNs - watch.longestEndNs) / 1e6, 'f', 1);
    r[QStringLiteral("peak")] = QString::number(statusKiB("VmHWM"));
    r[QStringLiteral("mostWaiting")] = QString::number(mostWaiting);
    const QString delivered = folder + QStringLiteral("/out/quarnCdr.txt");
    r[QStringLiteral("digest")] = QString::fromLatin1(fileDigest(delivered));
    r[QStringLiteral("deliveredBytes")] = QString::number(QFileInfo(delivered).size());
    // The text of the status contains blanks, which would break the result line, so runs of white
    // space become single underscores. benchEndlessLine searches this form, and
    // benchSlowNameServer turns it back for printing.
    r[QStringLiteral("status")] = probe.status().simplified().replace(QLatin1Char(' '), QLatin1Char('_'));
    printResult(r);
    return 0;
}

// The plain implementation on the same answer, for its speed and as the result the fast path must equal.
int phaseReference(const PhaseArgs &a)
{
    const QByteArray body = readWhole(a.answer);
    testsupport::FakeReply reply(body);
    const QString path = QDir::currentPath() + QStringLiteral("/reference.txt");
    QFile output(path);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return 1;
    // Has to be the state the answer phase reads from its tqc.ini, or the comparison of the two
    // would mean nothing.
    CdrPollState state = startState(a.lastCallId, a.reorder);
    Result r;
    {
        const Stopwatch watch;
        processAnswerPlainly(reply, output, state);
        // Closed inside the measured block, so writing out what is still buffered is part of the
        // time.
        output.close();
        watch.report(r);
    }
    r[QStringLiteral("peak")] = QString::number(statusKiB("VmHWM"));
    r[QStringLiteral("digest")] = QString::fromLatin1(fileDigest(path));
    putState(r, state);
    printResult(r);
    return 0;
}

// ---- the driver -------------------------------------------------------------------------------------------------

struct Options
{
    QList<quint64> sizes = {100000, 1000000};
    int repeat = 3;
    // Answers up to this many lines are also run through the straightforward implementation, which takes minutes
    // for a million lines when TZ is unset.
    quint64 referenceLines = 100000;
    bool startup = true;
    QList<quint64> streamSizes = {100000, 1000000, 2000000};
    // What a gigabit port of the exchange delivers at most; 0: as fast as loopback takes it.
    qint64 streamRate = 125000000;
    QString scratch;
};

// Runs this same program for one phase and gathers the pairs of its RESULT lines. `ok` is set to
// false on failure and never to true, so one flag can be passed through several runs and tested
// afterwards.
Result runChild(const QString &phase, const QString &folder, const QStringList &args, bool *ok,
                const QStringList &extraEnv = {})
{
    // Also creates `folder` itself, which must exist before the child can start in it.
    QDir().mkpath(folder + QStringLiteral("/tmp"));
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(QStringList{QStringLiteral("--phase"), phase} + args);
    child.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A temporary folder per child keeps the temporary and lock files of one window away from
    // those of the next.
    env.insert(QStringLiteral("TMPDIR"), folder + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.*=false"));
    // Split at the first '=' only, so a value may contain further ones.
    for (const QString &pair : extraEnv)
        env.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    child.setProcessEnvironment(env);
    child.start();
    // A child that runs too long, crashes or returns a status other than 0 counts as failed, and
    // whatever it printed is not used.
    if (!child.waitForFinished(590000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        child.kill();
        child.waitForFinished(5000);
        // The window's own chatter (offscreen platform, debug lines) is shown only when something went wrong.
        out() << "!! phase " << phase << " failed in " << folder << ":\n"
              << QString::fromLocal8Bit(child.readAllStandardError()) << Qt::endl;
        *ok = false;
        return {};
    }
    Result r;
    const QByteArray said = child.readAllStandardOutput();
    if (qEnvironmentVariableIsSet("TQC_BENCH_RAW"))
        out() << "   " << phase << ": " << QString::fromUtf8(said).trimmed() << Qt::endl;
    // A window may print lines of its own, so only those with the prefix are read. A phase may
    // print several, as "serve" does; a repeated key keeps its last value.
    for (const QByteArray &line : said.split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        for (const QByteArray &pair : line.mid(7).split(' ')) {
            // For "wall=0.125" the key is "wall" and the value "0.125". Pieces without '=' or
            // without a key are passed over.
            const int eq = pair.indexOf('=');
            if (eq > 0)
                r[QString::fromUtf8(pair.left(eq))] = QString::fromUtf8(pair.mid(eq + 1));
        }
    }
    // A child that ends with status 0 but reports nothing is a failure too, since its figures
    // would all read as 0.
    if (r.isEmpty()) {
        out() << "!! phase " << phase << " printed no result" << Qt::endl;
        *ok = false;
    }
    return r;
}

// A missing key or a text that is no number gives 0.
double number(const Result &r, const char *key)
{
    return r.value(QString::fromLatin1(key)).toDouble();
}

// The fastest of several runs (least disturbed by other work on the machine); the peak is the largest.
struct Figures
{
    double wall = 0;
    double cpu = 0;
    double peakMiB = 0;
    double rssBeforeMiB = 0;
    int runs = 0;

    // The smallest wall time and the smallest processor time are kept independently and may come
    // from different runs. The key names let one result feed two sets of figures, as the baseline
    // does with its "Durable" pair.
    void add(const Result &r, const char *wallKey = "wall", const char *cpuKey = "cpu")
    {
        const double w = number(r, wallKey);
        if (runs == 0 || w < wall)
            wall = w;
        const double c = number(r, cpuKey);
        if (runs == 0 || c < cpu)
            cpu = c;
        // The phases report KiB; the tables show MiB.
        peakMiB = qMax(peakMiB, number(r, "peak") / 1024);
        rssBeforeMiB = qMax(rssBeforeMiB, number(r, "rssBefore") / 1024);
        ++runs;
    }
};

// The width is a minimum: longer text is never cut. Callers pass 0 where the number stands inside
// a sentence.
QString fixed(double value, int decimals, int width)
{
    return QString::number(value, 'f', decimals).rightJustified(width);
}

void printRow(const QString &name, const Figures &f, quint64 lines, double bytes)
{
    out() << "  " << name.leftJustified(34) << fixed(f.wall, 3, 9) << fixed(f.cpu, 3, 9)
          << fixed(double(lines) / f.wall / 1e6, 3, 11) << fixed(bytes / f.wall / 1e6, 1, 9) << fixed(f.peakMiB, 1, 10)
          << Qt::endl;
}

// /proc/loadavg reads like "0.42 0.35 0.30 2/811 12345"; the first three fields are the averages
// over 1, 5 and 15 minutes.
QString loadAverage()
{
    return QString::fromLatin1(readWhole(QStringLiteral("/proc/loadavg")).split(' ').mid(0, 3).join(' '));
}

// Writes one answer per size and measures it twice, without and with renumbering. Each run goes
// through baseline, answer and deliver, in that order, as the last needs the file of the one
// before. A comparison that prints NO clears ok, which also ends the measuring at the next test of
// it.
bool benchAnswers(const Options &o)
{
    bool ok = true;
    for (const quint64 lines : o.sizes) {
        AnswerPlan plan;
        plan.lines = lines;
        const QString answer = o.scratch + QStringLiteral("/answer-%1.txt").arg(lines);
        qint64 bytes = 0;
        if (!writeAnswer(answer, plan, bytes)) {
            out() << "!! cannot write " << answer << Qt::endl;
            return false;
        }
        out() << Qt::endl
              << "Answer of " << lines << " CDR lines, " << QString::number(double(bytes) / 1e6, 'f', 1) << " MB ("
              << plan.skipped << " already imported); best of " << o.repeat << " runs; load " << loadAverage()
              << Qt::endl;
        out() << "  " << QString().leftJustified(34) << "   wall s    cpu s   M lines/s     MB/s   peak MiB"
              << Qt::endl;

        for (const bool renumber : {false, true}) {
            const quint64 reorder = renumber ? kReorderStart : 0;
            const QStringList common = {QStringLiteral("--answer"),       answer,
                                        QStringLiteral("--lines"),        QString::number(lines),
                                        QStringLiteral("--last-call-id"), QString::number(plan.lastCallId()),
                                        QStringLiteral("--reorder"),      QString::number(reorder)};
            const QString tag = QStringLiteral("%1-%2").arg(lines).arg(renumber ? "renumbered" : "plain");
            Figures baseline, durable, answerPath, delivery;
            // Equal values fall together in a set, so a single element at the end means that all
            // runs agreed.
            QSet<QString> digests, states, delivered;
            bool tmpRemoved = true;
            for (int run = 0; run < o.repeat && ok; ++run) {
                const QString base = o.scratch + QStringLiteral("/%1-%2").arg(tag).arg(run);
                const Result b = runChild(QStringLiteral("baseline"), base + QStringLiteral("-baseline"), common, &ok);
                const Result a = runChild(QStringLiteral("answer"), base + QStringLiteral("-answer"), common, &ok);
                // Without the answer phase there is no temporary file to deliver, so this is
                // tested before the deliver phase starts.
                if (!ok)
                    break;
                const Result d = runChild(QStringLiteral("deliver"), base + QStringLiteral("-deliver"),
                                          common + QStringList{QStringLiteral("--tmp"), a.value("tmp")}, &ok);
                baseline.add(b);
                // The same result once more, read through its second pair of times, which include
                // the fsync.
                durable.add(b, "wallDurable", "cpuDurable");
                answerPath.add(a);
                delivery.add(d);
                digests << a.value(QStringLiteral("digest"));
                states << a.value(QStringLiteral("state"));
                delivered << d.value(QStringLiteral("digest"));
                tmpRemoved = tmpRemoved && d.value(QStringLiteral("tmpLeft")) == QLatin1String("no");
                // Removed only after the hand-over, because the deliver phase reads a file the
                // answer phase left. Removing them after every run keeps the disk use of large
                // answers down.
                for (const char *suffix : {"-baseline", "-answer", "-deliver"})
                    QDir(base + QLatin1String(suffix)).removeRecursively();
            }
            if (!ok)
                return false;

            out() << " renumbering " << (renumber ? "on" : "off") << Qt::endl;
            printRow(QStringLiteral("plain line loop (baseline)"), baseline, lines, double(bytes));
            printRow(QStringLiteral("  the same, then fsync"), durable, lines, double(bytes));
            printRow(QStringLiteral("answer path"), answerPath, lines, double(bytes));
            printRow(QStringLiteral("delivery (copyFile)"), delivery, lines, double(bytes));
            // Peaks are in MiB of 2^20 bytes, so the answer is converted to that unit here; the
            // rates in the table use MB of 10^6 bytes.
            const double answerMiB = double(bytes) / (1 << 20);
            // Baseline time over answer path time: 0.2 s against 0.4 s prints 0.500, meaning half
            // as many lines per second.
            out() << "    answer path / baseline, lines per second: wall "
                  << QString::number(baseline.wall / answerPath.wall, 'f', 3) << ", cpu "
                  << QString::number(baseline.cpu / answerPath.cpu, 'f', 3) << "; to the baseline with fsync: wall "
                  << QString::number(durable.wall / answerPath.wall, 'f', 3) << Qt::endl;
            out() << "    answer path peak: " << fixed(answerPath.peakMiB, 1, 0) << " MiB = answer "
                  << fixed(answerMiB, 1, 0) << " MiB + " << fixed(answerPath.peakMiB - answerMiB, 1, 0)
                  << " MiB (window and answer loaded, before the call: " << fixed(answerPath.rssBeforeMiB, 1, 0)
                  << " MiB)" << Qt::endl;
            out() << "    delivery peak: " << fixed(delivery.peakMiB, 1, 0)
                  << " MiB (before the call: " << fixed(delivery.rssBeforeMiB, 1, 0) << " MiB)" << Qt::endl;
            const bool sameRuns = digests.size() == 1 && states.size() == 1;
            // The digests of the delivered files must be the very set of the temporary files'
            // digests, which shows that the hand-over changed no byte.
            const bool deliveredWhole = delivered == digests && tmpRemoved;
            out() << "    every run wrote the same lines and position: " << (sameRuns ? "yes" : "NO")
                  << "; delivered byte for byte, temporary file removed: " << (deliveredWhole ? "yes" : "NO")
                  << Qt::endl;
            ok = ok && sameRuns && deliveredWhole;

            // Run once for each variant and not repeated, as it serves mainly as the expected
            // result.
            if (lines <= o.referenceLines) {
                const QString folder = o.scratch + QStringLiteral("/%1-reference").arg(tag);
                const Result ref = runChild(QStringLiteral("reference"), folder, common, &ok);
                if (!ok)
                    return false;
                Figures f;
                f.add(ref);
                printRow(QStringLiteral("straightforward implementation"), f, lines, double(bytes));
                const bool same = digests.contains(ref.value(QStringLiteral("digest"))) &&
                                  states.contains(ref.value(QStringLiteral("state")));
                out() << "    answer path equals the straightforward implementation (lines and position "
                      << ref.value(QStringLiteral("state")) << "): " << (same ? "yes" : "NO") << Qt::endl;
                ok = ok && same;
                QDir(folder).removeRecursively();
            }
        }
        QFile::remove(answer);
    }
    return ok;
}

#ifdef TQC_SIM_BIN
// The exchange simulator on kSimAddress, or none when it does not listen.
std::unique_ptr<QProcess> startSimulator(const QStringList &more = {})
{
    // The pointer owns the process: destroying a QProcess that still runs kills it, so an early
    // return leaves no simulator behind.
    auto sim = std::make_unique<QProcess>();
    sim->start(QStringLiteral(TQC_SIM_BIN),
               QStringList{QStringLiteral("--address"), kSimAddress, QStringLiteral("--port"), QStringLiteral("80"),
                           QStringLiteral("--lifetime"), QStringLiteral("600"), QStringLiteral("--stop-with-parent"),
                           QStringLiteral("--quiet"), QStringLiteral("--tenant"), kTenant, QStringLiteral("--user"),
                           kUser, QStringLiteral("--password"), kPassword, QStringLiteral("--salt"), kSalt} +
                   more);
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    // The text may arrive in pieces, so it is collected and searched as a whole. The wait ends
    // early when the process stops, for instance because the address is taken.
    while (!said.contains("listening on") && waited.elapsed() < 60000 && sim->state() != QProcess::NotRunning) {
        sim->waitForReadyRead(100);
        said += sim->readAllStandardOutput();
    }
    if (!said.contains("listening on")) {
        out() << "!! the simulator does not listen on " << kSimAddress << Qt::endl;
        return nullptr;
    }
    return sim;
}
#endif

// ---- answers over loopback HTTP, read while they arrive -----------------------------------------------------------

const QString kServeAddress = QStringLiteral("127.0.0.202");

// Starts this program as the answer server and returns once it listens. It serves a single
// connection and then ends, so every run needs a new one. The result is null when it has not
// reported within 10 s.
std::unique_ptr<QProcess> startServer(const QString &answer, qint64 rate)
{
    auto server = std::make_unique<QProcess>();
    server->setProgram(QCoreApplication::applicationFilePath());
    server->setArguments({QStringLiteral("--phase"), QStringLiteral("serve"), QStringLiteral("--answer"), answer,
                          QStringLiteral("--address"), kServeAddress, QStringLiteral("--rate"), QString::number(rate)});
    server->start();
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    while (!said.contains("listening") && waited.elapsed() < 10000 && server->state() != QProcess::NotRunning) {
        server->waitForReadyRead(100);
        said += server->readAllStandardOutput();
    }
    if (!said.contains("listening"))
        return nullptr;
    return server;
}

// The awk program that picks the same lines: CDR lines above the last imported call id.
double awkSeconds(const QString &answer, quint64 lastCallId, const QString &output, QByteArray *digest)
{
    QProcess awk;
    // The output goes straight into the file, so no time is spent passing it through this process.
    awk.setStandardOutputFile(output);
    QElapsedTimer clock;
    clock.start();
    awk.start(QStringLiteral("awk"), {QStringLiteral("-v"), QStringLiteral("last=%1").arg(lastCallId),
                                      QStringLiteral("index($0, \"TPBX \") == 1 && $2 > last"), answer});
    // On failure the result is -1 and `digest` keeps its former value.
    if (!awk.waitForFinished(590000) || awk.exitCode() != 0)
        return -1;
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    *digest = fileDigest(output);
    return seconds;
}

// Measures whole polls through a real connection, with awk as an independent check: the delivered
// file must have the digest of what awk picks from the same answer. Unlike a wrong result, a
// server or window that fails ends the function at once.
bool benchStreaming(const Options &o)
{
    out() << Qt::endl
          << "One poll of a window over loopback HTTP (V3, no call limit, the answer read while it arrives and handed "
             "over to quarnCdr.txt), sent at "
          << (o.streamRate > 0 ? QStringLiteral("%1 MB/s").arg(double(o.streamRate) / 1e6)
                               : QStringLiteral("full speed"))
          << "; best of " << o.repeat << " runs, the peak is the largest; load " << loadAverage() << Qt::endl;
    out() << "     lines      MB   peak MiB (before)   last byte -> quarnCdr.txt s   awk s   awk / connector"
             "   longest block ms   lines as awk's"
          << Qt::endl;
    bool ok = true;
    for (const quint64 lines : o.streamSizes) {
        AnswerPlan plan;
        plan.lines = lines;
        const QString answer = o.scratch + QStringLiteral("/stream-answer-%1.txt").arg(lines);
        qint64 bytes = 0;
        if (!writeAnswer(answer, plan, bytes)) {
            out() << "!! cannot write " << answer << Qt::endl;
            return false;
        }
        double best = -1, bestAwk = -1, peak = 0, before = 0, block = 0;
        QSet<QString> digests;
        QByteArray awkDigest;
        for (int run = 0; run < o.repeat && ok; ++run) {
            const QString folder = o.scratch + QStringLiteral("/stream-%1-%2").arg(lines).arg(run);
            const double awk =
                awkSeconds(answer, plan.lastCallId(), o.scratch + QStringLiteral("/awk.txt"), &awkDigest);
            QFile::remove(o.scratch + QStringLiteral("/awk.txt"));
            // -1 stands for no time yet in bestAwk and for a failed run in awk, so neither is
            // taken for a fast one.
            if (awk > 0 && (bestAwk < 0 || awk < bestAwk))
                bestAwk = awk;
            const std::unique_ptr<QProcess> server = startServer(answer, o.streamRate);
            if (!server) {
                out() << "!! the answer server does not listen on " << kServeAddress << Qt::endl;
                return false;
            }
            const Result r =
                runChild(QStringLiteral("stream"), folder,
                         {QStringLiteral("--address"), kServeAddress, QStringLiteral("--tvers"), QStringLiteral("3"),
                          QStringLiteral("--last-call-id"), QString::number(plan.lastCallId())},
                         &ok);
            // The server ends when the connection closes. Waiting for that makes its last line
            // complete before it is read.
            server->waitForFinished(10000);
            const QByteArray said = server->readAllStandardOutput();
            // The mark is 16 characters long, and this is the last line the server prints, so the
            // rest of the text is the number alone.
            const int at = said.indexOf("RESULT lastByte=");
            const qint64 lastByte = at < 0 ? 0 : said.mid(at + 16).trimmed().toLongLong();
            QDir(folder).removeRecursively();
            if (!ok || lastByte == 0) {
                out() << "!! the streaming run of " << lines << " lines failed" << Qt::endl;
                return false;
            }
            // Both times come from the system-wide monotonic clock, so they can be subtracted
            // although two processes took them. It is the time the connector still needs once the
            // exchange has sent everything.
            const double seconds = double(r.value(QStringLiteral("done")).toLongLong() - lastByte) / 1e9;
            if (best < 0 || seconds < best)
                best = seconds;
            peak = qMax(peak, number(r, "peak") / 1024);
            before = qMax(before, number(r, "rssBefore") / 1024);
            block = qMax(block, number(r, "block"));
            digests << r.value(QStringLiteral("digest"));
        }
        // All runs must have delivered the same file, and that file must be awk's.
        const bool same = digests.size() == 1 && digests.contains(QString::fromLatin1(awkDigest));
        ok = ok && same;
        out() << QString::number(lines).rightJustified(10) << fixed(double(bytes) / 1e6, 1, 8) << fixed(peak, 1, 11)
              << " (" << fixed(before, 1, 5) << ")" << fixed(best, 3, 30) << fixed(bestAwk, 3, 8)
              << fixed(bestAwk / best, 2, 18) << fixed(block, 1, 19) << (same ? "   yes" : "   NO") << Qt::endl;
        QFile::remove(answer);
    }
    return ok;
}

// One poll whose answer is a single line without end, sent at the streaming rate: the window refuses it once the
// line passes the longest one taken, and aborts the reply. The peak stays that of a small answer, whatever the size.
bool benchEndlessLine(const Options &o)
{
    const qint64 size = qint64(200) << 20;
    const QString answer = o.scratch + QStringLiteral("/endless-line.txt");
    QFile file(answer);
    // Looks like the start of a proper CDR line, so it is the missing line end that the window has
    // to deal with.
    if (!file.open(QIODevice::WriteOnly) || file.write("TPBX 1 05/03/2021 10:00:00 out 0:01:30 ") < 0)
        return false;
    const QByteArray block(1 << 20, 'x');
    // 200 blocks follow the opening text, so the file ends a few bytes above 200 MiB.
    while (file.size() < size) {
        if (file.write(block) != block.size())
            return false;
    }
    file.close();
    const std::unique_ptr<QProcess> server = startServer(answer, o.streamRate);
    if (!server) {
        out() << "!! the answer server does not listen on " << kServeAddress << Qt::endl;
        return false;
    }
    bool ok = true;
    const QString folder = o.scratch + QStringLiteral("/endless-line");
    const Result r = runChild(QStringLiteral("stream"), folder,
                              {QStringLiteral("--address"), kServeAddress, QStringLiteral("--tvers"),
                               QStringLiteral("3"), QStringLiteral("--last-call-id"), QStringLiteral("0")},
                              &ok);
    // The server's exit status is not looked at: an aborted answer gives 1, which is the expected
    // course here.
    server->waitForFinished(10000);
    const QByteArray said = server->readAllStandardOutput();
    const int at = said.indexOf("RESULT sent=");
    // The mark is 12 characters long and the number ends at the line feed. It counts what was
    // handed to the socket, so it can be more than the window received.
    const qint64 sent = at < 0 ? -1 : said.mid(at + 12, said.indexOf('\n', at) - at - 12).toLongLong();
    QDir(folder).removeRecursively();
    QFile::remove(answer);
    const QString status = r.value(QStringLiteral("status"));
    // Here success means that the poll was refused: the window's status has to contain this text,
    // with the underscore phaseStream put in place of the blank.
    ok = ok && status.contains(QStringLiteral("NON_riuscito"));
    out() << Qt::endl
          << "One poll whose answer is one line without end (" << fixed(double(size) / 1e6, 1, 0) << " MB): peak "
          << fixed(number(r, "peak") / 1024, 1, 0) << " MiB (before " << fixed(number(r, "rssBefore") / 1024, 1, 0)
          << "), sent before the abort " << fixed(double(sent) / 1e6, 1, 0) << " MB, refused: " << (ok ? "yes" : "NO")
          << Qt::endl;
    return ok;
}

// One V4new poll of the simulator at a host name whose name server answers after 2 s (a stand-in resolver in front
// of the system's), beside the same poll at the literal address: the longest time the event loop was blocked.
bool benchSlowNameServer(const Options &o)
{
#if defined(TQC_SIM_BIN) && defined(TQC_SLOW_RESOLVER)
    // A poll as the timer sends it on a busy exchange: a few thousand calls.
    std::unique_ptr<QProcess> sim = startSimulator({QStringLiteral("--calls"), QStringLiteral("5000")});
    if (!sim)
        return false;
    out() << Qt::endl
          << "One V4new poll of 5000 calls (name lookup, salt fetch, answer, hand-over), the longest time the event "
             "loop was blocked:"
          << Qt::endl;
    bool ok = true;
    // The literal address comes first as the measure for the second. The resolver is loaded for
    // both, so the name is the only difference between them.
    for (const QString &address : {kSimAddress, QStringLiteral("pbx.bench.invalid")}) {
        double block = 0, poll = 0;
        QString status;
        for (int run = 0; run < o.repeat && ok; ++run) {
            const QString folder = o.scratch + QStringLiteral("/lookup-%1").arg(run);
            const Result r = runChild(QStringLiteral("stream"), folder,
                                      {QStringLiteral("--address"), address, QStringLiteral("--tvers"),
                                       QStringLiteral("41"), QStringLiteral("--last-call-id"), QStringLiteral("0")},
                                      &ok, {QStringLiteral("LD_PRELOAD=") + QStringLiteral(TQC_SLOW_RESOLVER)});
            QDir(folder).removeRecursively();
            // The largest values are kept, not the best, because a single long block is what would
            // be noticed.
            block = qMax(block, number(r, "block"));
            poll = qMax(poll, number(r, "poll"));
            status = r.value(QStringLiteral("status"));
        }
        out() << "  " << (address == kSimAddress ? "literal address              " : "name server answering after 2 s")
              << ": longest block " << fixed(block, 1, 6) << " ms (worst of " << o.repeat << "), poll "
              << fixed(poll, 2, 5) << " s; " << status.replace(QLatin1Char('_'), QLatin1Char(' ')) << Qt::endl;
    }
    sim->terminate();
    sim->waitForFinished(5000);
    return ok;
#else
    Q_UNUSED(o)
    out() << Qt::endl << "(slow name server not measured: built without the simulator)" << Qt::endl;
    return true;
#endif
}

void benchHeaders(const Options &o)
{
    Sigilbox sigilbox;
    double best = 0;
    for (int run = 0; run < o.repeat; ++run) {
        QElapsedTimer clock;
        clock.start();
        quint64 count = 0;
        // The clock is read once per 100 headers, so that reading it hardly weighs on the figure.
        // Only headers that are not empty are counted.
        while (clock.elapsed() < 1000) {
            for (int i = 0; i < 100; ++i)
                count += !sigilbox.generateAuthHeader(kUser, kTenant, kPassword, kSalt).isEmpty();
        }
        // The last hundred can run past the second, so the real time divides the count: 50000
        // headers in 1.002 s give about 49900 per second.
        best = qMax(best, double(count) / (double(clock.nsecsElapsed()) / 1e9));
    }
    out() << Qt::endl
          << "generateAuthHeader: " << QString::number(best, 'f', 0) << " headers per second (best of " << o.repeat
          << " one-second runs)" << Qt::endl;
}

// ---- start-up against the simulator -----------------------------------------------------------------------------

QByteArray simControl(QNetworkAccessManager &manager, const QByteArray &method, const QString &path)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://%1%2").arg(kSimAddress, path)));
    // Ensures that finished comes even when the simulator does not answer; without it the loop
    // below could wait forever.
    request.setTransferTimeout(5000);
    QNetworkReply *reply = manager.sendCustomRequest(request, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // An empty body also stands for a failed request. It then parses as an empty list in
    // benchStartup, which simply asks again.
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

// Milliseconds since the epoch of the first recorded request whose path starts with `prefix`, or -1.
qint64 firstRequestAt(const QJsonArray &requests, const QString &prefix)
{
    // The requests are searched in the order the simulator lists them, and the first match
    // decides.
    for (const QJsonValue &value : requests) {
        const QJsonObject request = value.toObject();
        if (request.value(QStringLiteral("path")).toString().startsWith(prefix))
            return QDateTime::fromString(request.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)
                .toMSecsSinceEpoch();
    }
    return -1;
}

bool benchStartup(const Options &o)
{
#if defined(TQC_SIM_BIN) && defined(TQC_CONNECTOR_BIN)
    const std::unique_ptr<QProcess> simProcess = startSimulator();
    if (!simProcess)
        return false;
    QProcess &sim = *simProcess;

    QNetworkAccessManager manager;
    QList<qint64> toSalt, toCdr;
    bool ok = true;
    for (int run = 0; run < o.repeat && ok; ++run) {
        const QString folder = o.scratch + QStringLiteral("/startup-%1").arg(run);
        QDir().mkpath(folder + QStringLiteral("/tmp"));
        QDir().mkpath(folder + QStringLiteral("/out"));
        writeSettings(folder, 41, kSimAddress, 0, 0);
        // Clears the simulator's record, or the requests of the run before would be taken for
        // those of this one.
        simControl(manager, "POST", QStringLiteral("/sim/reset-requests"));

        testsupport::ConnectorLaunch launch;
        launch.args = testsupport::unattendedArgs(kSimAddress, 60);
        launch.folder = folder;
        launch.tmp = folder + QStringLiteral("/tmp");
        launch.env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.*=false"));
        launch.discardOutput = true;
        // Taken in milliseconds since the epoch and not from a monotonic clock, since it is
        // compared with the times the simulator records for its requests.
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        const std::unique_ptr<QProcess> connector = testsupport::startConnector(launch);
        qint64 salt = -1, cdr = -1;
        QElapsedTimer clock;
        clock.start();
        // The pause between two looks does not blur the figures, because the times come from the
        // simulator's record. It only sets how soon the loop notices the request.
        while (cdr < 0 && clock.elapsed() < 30000) {
            QThread::msleep(5);
            const QJsonArray requests =
                QJsonDocument::fromJson(simControl(manager, "GET", QStringLiteral("/sim/requests"))).array();
            salt = firstRequestAt(requests, QStringLiteral("/rest/salt/"));
            cdr = firstRequestAt(requests, QStringLiteral("/rest/cdr/"));
        }
        connector->kill();
        connector->waitForFinished(5000);
        QDir(folder).removeRecursively();
        if (cdr < 0) {
            out() << "!! the connector sent no CDR request within 30 s" << Qt::endl;
            ok = false;
            break;
        }
        toSalt << salt - started;
        toCdr << cdr - started;
    }
    sim.terminate();
    sim.waitForFinished(5000);
    if (!ok)
        return false;
    // After sorting, the first entry is the best and the one at size / 2 the median: index 1 of 3
    // starts, or the upper of the two middle ones, index 2, of 4.
    std::sort(toSalt.begin(), toSalt.end());
    std::sort(toCdr.begin(), toCdr.end());
    out() << Qt::endl
          << "Process start to the first request received by the simulator (" << o.repeat
          << " starts; best / median): salt " << toSalt.first() << " / " << toSalt.at(toSalt.size() / 2) << " ms, CDR "
          << toCdr.first() << " / " << toCdr.at(toCdr.size() / 2) << " ms" << Qt::endl;
    return true;
#else
    Q_UNUSED(o)
    out() << Qt::endl << "(start-up not measured: built without the simulator)" << Qt::endl;
    return true;
#endif
}

// "100000,1000000" gives two sizes. Empty parts are skipped, so an empty text gives an empty list;
// a part that is no number gives 0.
QList<quint64> parseSizes(const QString &text)
{
    QList<quint64> sizes;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        sizes << part.toULongLong();
    return sizes;
}

// Status 2 tells a wrong call from a failed measurement, which gives 1.
int usage()
{
    std::fprintf(stderr, "usage: tqc-bench [--lines N[,N...]] [--repeat R] [--scratch DIR] [--reference-lines N] "
                         "[--no-reference] "
                         "[--no-startup]\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QString phase;
    // Read from the raw arguments, because the kind of application object must be chosen before
    // one exists, and QCoreApplication::arguments needs that object.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--phase") == 0)
            phase = QString::fromLatin1(argv[i + 1]);
    }
    // Only the window phases need the widget side of Qt.
    std::unique_ptr<QCoreApplication> app;
    if (phase == QLatin1String("answer") || phase == QLatin1String("deliver") || phase == QLatin1String("stream"))
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);

    const QStringList args = QCoreApplication::arguments();
    // Returns what follows the first occurrence of the name, or an empty text when the name is
    // missing or stands last. It does not check whether that is another option.
    const auto value = [&args](const QString &name) {
        const int at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
    };

    if (!phase.isEmpty()) {
        PhaseArgs a;
        a.answer = value(QStringLiteral("--answer"));
        a.tmp = value(QStringLiteral("--tmp"));
        a.lines = value(QStringLiteral("--lines")).toULongLong();
        a.lastCallId = value(QStringLiteral("--last-call-id")).toULongLong();
        a.reorder = value(QStringLiteral("--reorder")).toULongLong();
        a.address = value(QStringLiteral("--address"));
        a.rate = value(QStringLiteral("--rate")).toLongLong();
        // Guarded, because a missing option would be read as 0 and overwrite the default of 3.
        if (args.contains(QStringLiteral("--tvers")))
            a.tvers = value(QStringLiteral("--tvers")).toInt();
        if (phase == QLatin1String("serve"))
            return phaseServe(a);
        if (phase == QLatin1String("stream"))
            return phaseStream(a);
        if (phase == QLatin1String("answer"))
            return phaseAnswer(a);
        if (phase == QLatin1String("deliver"))
            return phaseDeliver(a);
        if (phase == QLatin1String("baseline"))
            return phaseBaseline(a);
        if (phase == QLatin1String("reference"))
            return phaseReference(a);
        if (phase == QLatin1String("generate")) {
            // Only writes the answer, for profiling one phase on its own.
            AnswerPlan plan;
            plan.lines = a.lines;
            qint64 bytes = 0;
            if (!writeAnswer(a.answer, plan, bytes))
                return 1;
            out() << "lastCallId " << plan.lastCallId() << ", " << bytes << " bytes" << Qt::endl;
            return 0;
        }
        return usage();
    }

    Options o;
    if (args.contains(QStringLiteral("--lines")))
        o.sizes = parseSizes(value(QStringLiteral("--lines")));
    // At least one run, because the best and the median are taken from a list that must not be
    // empty. A text that is no number also gives 1.
    if (args.contains(QStringLiteral("--repeat")))
        o.repeat = qMax(1, value(QStringLiteral("--repeat")).toInt());
    if (args.contains(QStringLiteral("--reference-lines")))
        o.referenceLines = value(QStringLiteral("--reference-lines")).toULongLong();
    // Tested after --reference-lines, so it wins when both are given.
    if (args.contains(QStringLiteral("--no-reference")))
        o.referenceLines = 0;
    o.startup = !args.contains(QStringLiteral("--no-startup"));
    if (args.contains(QStringLiteral("--stream-lines")))
        o.streamSizes = parseSizes(value(QStringLiteral("--stream-lines")));
    if (args.contains(QStringLiteral("--stream-rate")))
        o.streamRate = value(QStringLiteral("--stream-rate")).toLongLong();
    // Tested after --stream-lines for the same reason. An empty list also leaves out the endless
    // line and the slow name server in the last part of this function.
    if (args.contains(QStringLiteral("--no-stream")))
        o.streamSizes.clear();
    const bool inMemory = !args.contains(QStringLiteral("--stream-only"));
    if (o.sizes.isEmpty())
        return usage();

    // Deleted with all its contents when main returns. A folder given with --scratch is not
    // deleted.
    QTemporaryDir own;
    o.scratch = value(QStringLiteral("--scratch"));
    if (o.scratch.isEmpty())
        o.scratch = own.path();
    QDir().mkpath(o.scratch);

    // An empty TZ is shown as empty and a missing one as "unset", since the two are different
    // settings for the time functions.
    const QByteArray tz = qgetenv("TZ");
    out() << "tqc-bench: TZ "
          << (qEnvironmentVariableIsSet("TZ") ? QString::fromLocal8Bit(tz) : QStringLiteral("unset")) << ", "
          << QThread::idealThreadCount() << " cores, load " << loadAverage() << Qt::endl;
    out() << "Times are of the call alone (answer in memory, window built); MB = 10^6 bytes of the answer." << Qt::endl;

    bool ok = !o.streamSizes.isEmpty() ? benchStreaming(o) : true;
    if (!o.streamSizes.isEmpty()) {
        // The call stands before `&& ok`, so each benchmark still runs after an earlier one has
        // failed, and the failure is kept for the exit status.
        ok = benchEndlessLine(o) && ok;
        ok = benchSlowNameServer(o) && ok;
    }
    if (inMemory) {
        ok = benchAnswers(o) && ok;
        benchHeaders(o);
        if (o.startup)
            ok = benchStartup(o) && ok;
    }
    out() << Qt::endl << "load at the end " << loadAverage() << Qt::endl;
    return ok ? 0 : 1;
}
