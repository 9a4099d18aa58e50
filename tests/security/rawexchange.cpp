/*
 * Plays a small HTTP server on port 80 that records each complete request and answers it from
 * settings held in the object. Data arriving on a socket leads to serve(), which waits for the
 * whole request, stores it, then sends a fixed salt, the set answer, or hands over to stream() for
 * a body without end. A single-shot timer ends it all.
 */
#include "rawexchange.h"

#include <QTcpSocket>

RawExchange::RawExchange(const QHostAddress &address, int lifetimeMs)
{
    m_server.listen(address, 80);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        }
    });
    m_lifetime.setSingleShot(true);
    // close() only stops listening; accepted sockets are children of the server and stay open,
    // endless streams included, until aborted here.
    connect(&m_lifetime, &QTimer::timeout, this, [this] {
        m_server.close();
        const QList<QTcpSocket *> sockets = m_server.findChildren<QTcpSocket *>();
        for (QTcpSocket *socket : sockets)
            socket->abort();
    });
    m_lifetime.start(lifetimeMs);
}

QList<RawExchange::Request> RawExchange::cdrRequests() const
{
    QList<Request> found;
    for (const Request &request : m_requests) {
        if (!request.isSalt())
            found << request;
    }
    return found;
}

void RawExchange::serve(QTcpSocket *socket)
{
    // The request is complete once its header block and the announced body are in.
    const QByteArray data = socket->peek(socket->bytesAvailable());
    // Peeking left the bytes in the socket, so an incomplete request is parsed again from its
    // start at the next readyRead.
    const int headerEnd = data.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request request;
    const QList<QByteArray> lines = data.left(headerEnd).split('\n');
    request.requestLine = lines.value(0).chopped(lines.value(0).endsWith('\r') ? 1 : 0);
    int length = 0;
    for (int i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        request.header << line;
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toInt();
    }
    // With the blank line at 100 and a length of 20, 124 bytes are needed; without a length
    // header, 104.
    if (data.size() < headerEnd + 4 + length)
        return;
    request.raw = socket->read(headerEnd + 4 + length);
    request.body = request.raw.mid(headerEnd + 4);
    m_requests << request;

    QByteArray body;
    QByteArray type = "text/plain";
    int status = m_status;
    if (request.isSalt()) {
        body = R"({"salt":"c2FsdHktc2FsdA"})";
        type = "application/json";
        status = 200;
    } else {
        // Runs before m_answer is read, so an answer set by the hook serves this very request; the
        // status was already copied.
        if (m_hook)
            m_hook();
        body = m_answer;
        if (!m_unit.isEmpty()) {
            // No length: the body ends only with the connection.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body);
            stream(socket);
            return;
        }
    }
    socket->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") +
                  "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

void RawExchange::stream(QTcpSocket *socket)
{
    const QByteArray unit = m_unit;
    // Child of the socket, so the ticks end before the captured pointer dangles.
    auto *pace = new QTimer(socket);
    connect(pace, &QTimer::timeout, this, [this, socket, unit] {
        // Never more than a few units ahead of the client.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < (1 << 20)) {
            socket->write(unit);
            // Counts bytes queued, not bytes the client has read.
            m_streamed += unit.size();
        }
    });
    pace->start(m_everyMs);
}
