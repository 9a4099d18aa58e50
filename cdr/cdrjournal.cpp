#include "cdr/cdrjournal.h"

#include "cdr/cdrdurable.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace {

const QByteArray Magic = QByteArrayLiteral("quarnCdr journal 1");
const QString DateFormat = QStringLiteral("yyyy-MM-dd");
const QString TimeFormat = QStringLiteral("HH:mm:ss");

QByteArray positionText(const CdrPosition &position)
{
    const auto orDash = [](const QString &text) {
        return text.isEmpty() ? QByteArrayLiteral("-") : text.toLatin1();
    };
    return QByteArray::number(position.lastCallId) + ' ' + QByteArray::number(position.reorderCallId) + ' ' +
           orDash(position.fromDate.toString(DateFormat)) + ' ' + orDash(position.fromTime.toString(TimeFormat));
}

bool readPosition(const QList<QByteArray> &fields, CdrPosition &position)
{
    if (fields.size() != 5)
        return false;
    bool okId = false;
    bool okReorder = false;
    position.lastCallId = fields[1].toULongLong(&okId);
    position.reorderCallId = fields[2].toULongLong(&okReorder);
    // "-" stands for a null date or time, which the position may hold (a call without a readable stamp).
    position.fromDate = fields[3] == "-" ? QDate() : QDate::fromString(QString::fromLatin1(fields[3]), DateFormat);
    position.fromTime = fields[4] == "-" ? QTime() : QTime::fromString(QString::fromLatin1(fields[4]), TimeFormat);
    return okId && okReorder && (fields[3] == "-" || position.fromDate.isValid()) &&
           (fields[4] == "-" || position.fromTime.isValid());
}

bool readSize(const QByteArray &text, qint64 &size)
{
    bool ok = false;
    size = text.toLongLong(&ok);
    return ok && size >= 0;
}

} // namespace

QByteArray CdrJournal::serialize() const
{
    QByteArray text = Magic + '\n';
    text += "tmpSize " + QByteArray::number(tmpSize) + '\n';
    text += "delivered " + QByteArray::number(delivered) + '\n';
    if (position)
        text += "position " + positionText(*position) + '\n';
    if (saved)
        text += "saved " + positionText(*saved) + '\n';
    if (!tmpFile.isEmpty())
        text += "tmpFile " + QUrl::toPercentEncoding(tmpFile) + '\n';
    if (!tmpId.isEmpty())
        text += "tmpId " + tmpId + '\n';
    if (handover) {
        text += "handover " + QByteArray::number(handoverStart) + ' ' + QByteArray::number(handoverEnd) + ' ' +
                QUrl::toPercentEncoding(handoverFile) + '\n';
        if (!handoverId.isEmpty())
            text += "handoverId " + handoverId + '\n';
        if (handoverPartial > 0)
            text += "handoverPartial " + QByteArray::number(handoverPartial) + '\n';
        if (handoverPiece > 0)
            text += "handoverPiece " + QByteArray::number(handoverPiece) + '\n';
    }
    text += "end\n";
    return text;
}

std::optional<CdrJournal> CdrJournal::parse(const QByteArray &text)
{
    const QList<QByteArray> lines = text.split('\n');
    // The last entry "end", then the empty rest after the final line end: a journal cut short is no journal.
    if (lines.size() < 3 || lines.first() != Magic || lines[lines.size() - 2] != "end" || !lines.last().isEmpty())
        return std::nullopt;
    CdrJournal journal;
    for (int i = 1; i < lines.size() - 2; ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        const QByteArray &key = fields.first();
        bool ok = false;
        if (key == "tmpSize" && fields.size() == 2) {
            ok = readSize(fields[1], journal.tmpSize);
        } else if (key == "delivered" && fields.size() == 2) {
            ok = readSize(fields[1], journal.delivered);
        } else if (key == "position" || key == "saved") {
            CdrPosition position;
            ok = readPosition(fields, position);
            (key == "position" ? journal.position : journal.saved) = position;
        } else if (key == "savedFile" && fields.size() == 2) {
            // An older version's fingerprint of the whole tqc.ini: a change of other keys is no change of position,
            // which `saved` alone tells.
            ok = !fields[1].isEmpty();
        } else if (key == "tmpFile" && fields.size() == 2) {
            journal.tmpFile = QUrl::fromPercentEncoding(fields[1]);
            ok = !journal.tmpFile.isEmpty();
        } else if (key == "tmpId" && fields.size() == 2) {
            journal.tmpId = fields[1];
            ok = !journal.tmpId.isEmpty();
        } else if (key == "handoverId" && fields.size() == 2) {
            journal.handoverId = fields[1];
            ok = !journal.handoverId.isEmpty();
        } else if (key == "handoverPartial" && fields.size() == 2) {
            ok = readSize(fields[1], journal.handoverPartial);
        } else if (key == "handoverPiece" && fields.size() == 2) {
            ok = readSize(fields[1], journal.handoverPiece);
        } else if (key == "handover" && fields.size() == 4) {
            journal.handover = true;
            journal.handoverFile = QUrl::fromPercentEncoding(fields[3]);
            ok = readSize(fields[1], journal.handoverStart) && readSize(fields[2], journal.handoverEnd) &&
                 !journal.handoverFile.isEmpty();
        }
        if (!ok)
            return std::nullopt;
    }
    if (journal.delivered > journal.tmpSize || (journal.handover && journal.handoverEnd < journal.delivered))
        return std::nullopt;
    if (!journal.handover) {
        journal.handoverId.clear();
        journal.handoverPartial = journal.handoverPiece = 0;
    }
    return journal;
}

QString CdrJournal::pathFor(const QString &tmpPath)
{
    const QFileInfo info(tmpPath);
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".journal");
}

CdrJournal::ReadResult CdrJournal::read(const QString &path, CdrJournal &journal)
{
    QFile file(path);
    if (!file.exists())
        return ReadResult::Missing;
    if (!file.open(QIODevice::ReadOnly))
        return ReadResult::Unreadable;
    // A journal is a few hundred bytes; anything much larger is not one.
    const std::optional<CdrJournal> parsed = parse(file.read(1 << 16));
    if (!parsed)
        return ReadResult::Unreadable;
    journal = *parsed;
    return ReadResult::Read;
}

bool CdrJournal::write(const QString &path, CdrFileError *error) const
{
    const auto failed = [&](const QString &reason, QFileDevice::FileError code) {
        if (error)
            *error = {QFileInfo(path).fileName(), reason,
                      code == QFileDevice::NoError ? QFileDevice::WriteError : code};
        return false;
    };
    QSaveFile file(path);
    // commit() syncs the new content to the disk before it renames it over the old journal; the folder's sync makes
    // the rename itself survive a power cut, before anything that relies on the new journal is written. The text
    // waits in the device's buffer until it is flushed, and commit() renames the file even when that flush fails
    // (a full disk): the flush is checked first, so a cut journal never replaces the old one.
    if (file.open(QIODevice::WriteOnly)) {
        const QByteArray text = serialize();
        if (file.write(text) == text.size() && file.flush() && file.commit()) {
            QString syncError;
            if (syncDirectory(QFileInfo(path).absolutePath(), &syncError))
                return true;
            return failed(syncError, QFileDevice::WriteError);
        }
    }
    return failed(file.errorString(), file.error());
}

bool operator==(const CdrJournal &a, const CdrJournal &b)
{
    return a.tmpSize == b.tmpSize && a.delivered == b.delivered && a.position == b.position && a.saved == b.saved &&
           a.tmpFile == b.tmpFile && a.tmpId == b.tmpId && a.handover == b.handover &&
           a.handoverFile == b.handoverFile && a.handoverStart == b.handoverStart && a.handoverEnd == b.handoverEnd &&
           a.handoverId == b.handoverId && a.handoverPartial == b.handoverPartial && a.handoverPiece == b.handoverPiece;
}
