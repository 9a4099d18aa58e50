/*
 * Writes made-up call lines that depend on the plan alone, so the same seed gives the same bytes.
 * The call id and the start time are carried from line to line: ids rise strictly, starts never go
 * back. Lines are gathered in a block of about 1 MiB before each write.
 */
#include "answergenerator.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>

#include <random>

namespace {

void appendTwoDigits(QByteArray &out, int value)
{
    // Holds for 0 to 99: 7 gives "07", while 100 would give a character that is no digit.
    out.append(char('0' + value / 10));
    out.append(char('0' + value % 10));
}

void appendBlanks(QByteArray &out, std::mt19937_64 &random)
{
    // About nine draws in ten give a single blank; the tenth adds 0 to 3 more.
    const int run = 1 + int(random() % 10 == 0 ? random() % 4 : 0);
    out.append(run, ' ');
}

} // namespace

bool writeAnswer(const QString &path, const AnswerPlan &plan, qint64 &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::mt19937_64 random(plan.seed);
    static const char *const types[] = {"outgoing", "incoming", "local"};
    // Starts are the exchange's local wall-clock time, which runs through Europe/Rome's change to summer time.
    QDateTime start(QDate(2021, 3, 7), QTime(0, 0, 0), Qt::UTC);
    quint64 id = plan.firstId;
    QByteArray block;
    block.reserve(1 << 20);
    for (quint64 i = 0; i < plan.lines; ++i) {
        const QDate d = start.date();
        const QTime t = start.time();
        qint64 duration;
        // Of the 100 values, 10 give no duration, 85 give 5 to 904 s and 5 give 3600 to 8999 s,
        // that is 1:00:00 to 2:29:59.
        const unsigned kind = unsigned(random() % 100);
        if (kind < 10)
            duration = 0;
        else if (kind < 95)
            duration = 5 + qint64(random() % 900);
        else
            duration = 3600 + qint64(random() % 5400);

        block.append("TPBX ");
        block.append(QByteArray::number(id));
        appendBlanks(block, random);
        appendTwoDigits(block, d.day());
        block.append('/');
        appendTwoDigits(block, d.month());
        block.append('/');
        block.append(QByteArray::number(d.year()));
        appendBlanks(block, random);
        appendTwoDigits(block, t.hour());
        block.append(':');
        appendTwoDigits(block, t.minute());
        block.append(':');
        appendTwoDigits(block, t.second());
        appendBlanks(block, random);
        block.append(types[random() % 3]);
        appendBlanks(block, random);
        block.append(QByteArray::number(duration / 3600));
        block.append(':');
        appendTwoDigits(block, int(duration / 60 % 60));
        block.append(':');
        appendTwoDigits(block, int(duration % 60));
        appendBlanks(block, random);
        block.append(QByteArray::number(qulonglong(200 + random() % 300)));
        appendBlanks(block, random);
        block.append("0039");
        block.append(QByteArray::number(qulonglong(2000000000 + random() % 1000000000)));
        if (random() % 20 == 0)
            block.append('\t');
        else
            appendBlanks(block, random);
        block.append('T');
        block.append(QByteArray::number(qulonglong(1 + random() % 4)));
        appendBlanks(block, random);
        block.append(QByteArray::number(double(random() % 500) / 100, 'f', 2));
        block.append('\n');

        // A line is well under 256 bytes, so the block is written before it can pass 1 MiB.
        if (block.size() >= (1 << 20) - 256) {
            if (file.write(block) != block.size())
                return false;
            block.clear();
        }
        // Mostly consecutive ids, now and then a gap (calls of types the request left out).
        id += random() % 25 == 0 ? 2 + random() % 4 : 1;
        // The step is 0 to 4 s, about 2 s on average, so neighbouring calls can share a start and
        // 1000000 lines cover some 23 days.
        start = start.addSecs(qint64(random() % 5));
        // The exchange's clock skips the hour that Europe/Rome skips.
        if (start.date() == QDate(2021, 3, 28) && start.time().hour() == 2)
            start = start.addSecs(3600);
    }
    // The last, partly filled block goes out here, and the flush makes a late write error show as
    // false.
    if (file.write(block) != block.size() || !file.flush())
        return false;
    bytes = file.size();
    return true;
}
