#pragma once

// A network reply without a network, for tests and benchmarks that hand answers to the poll cycle themselves.
// Header-only (Qt Network), so that the benchmark, which does not link the test support library, uses it too.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cstring>

namespace testsupport {

// The answer to a CDR request, successful (status 200). Either still arriving (the first constructor: its body
// comes piece by piece with arrive(), and end() finishes it as the network would), or arrived whole (the second:
// finished from the start, as the network access manager hands over a reply whose answer is in; the bytes are
// shared, not copied).
class FakeReply : public QNetworkReply
{
public:
    explicit FakeReply(const QUrl &url = defaultUrl())
    {
        setOperation(QNetworkAccessManager::PostOperation);
        setRequest(QNetworkRequest(url));
        setUrl(url);
        setError(NoError, QString());
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        open(QIODevice::ReadOnly);
    }
    explicit FakeReply(const QByteArray &body, const QUrl &url = defaultUrl())
        : FakeReply(url)
    {
        m_data = body;
        setFinished(true);
    }

    void arrive(const QByteArray &piece)
    {
        m_data.append(piece);
        emit readyRead();
    }
    void arriveInPieces(const QByteArray &data, int piece)
    {
        for (int at = 0; at < data.size(); at += piece)
            arrive(data.mid(at, piece));
    }
    void end(NetworkError error = NoError)
    {
        if (error != NoError)
            setError(error, QStringLiteral("Connection closed"));
        setFinished(true);
        emit finished();
    }

    void abort() override {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_data.size() - m_at + QNetworkReply::bytesAvailable(); }

    // Nobody listens there; nothing is sent anyway.
    static QUrl defaultUrl() { return QUrl(QStringLiteral("http://127.0.0.98/rest/cdr/quarn/out")); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, qint64(m_data.size()) - m_at);
        if (count <= 0)
            return isFinished() ? -1 : 0; // -1: the whole body has been read, the end of the stream
        std::memcpy(data, m_data.constData() + m_at, size_t(count));
        m_at += count;
        return count;
    }

private:
    QByteArray m_data;
    qint64 m_at = 0;
};

} // namespace testsupport
