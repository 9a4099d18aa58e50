#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstring>

// A finished, successful reply whose body is already in memory: what the network access manager hands to
// handleRestApiResponse once an answer has arrived, without a network. The bytes are shared, not copied.
class BufferReply : public QNetworkReply
{
public:
    explicit BufferReply(const QByteArray &body, QObject *parent = nullptr)
        : QNetworkReply(parent)
        , m_body(body)
    {
        setOperation(QNetworkAccessManager::PostOperation);
        setRequest(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.201/rest/cdr/quarn/out"))));
        setUrl(request().url());
        setError(NoError, QString());
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        open(QIODevice::ReadOnly);
        setFinished(true);
    }

    void abort() override {}
    qint64 bytesAvailable() const override { return m_body.size() - m_offset + QNetworkReply::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, qint64(m_body.size()) - m_offset);
        if (count <= 0)
            return -1; // the whole body has been read: end of the stream
        std::memcpy(data, m_body.constData() + m_offset, size_t(count));
        m_offset += count;
        return count;
    }

private:
    QByteArray m_body;
    qint64 m_offset = 0;
};
