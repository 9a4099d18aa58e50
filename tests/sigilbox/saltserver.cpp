/*
 * Serves canned HTTP answers on port 80 over a plain TCP server. New sockets get a buffer of their
 * own in accept; read adds the arriving bytes to it, cuts off complete requests, records them and
 * picks an answer by target; answer writes it, at once or from a timer. The answer is looked up
 * when the request arrives, so a test may change it between requests.
 */
#include "saltserver.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

SaltServer::SaltServer(QObject *parent, int lifetimeMs)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &SaltServer::accept);
    m_lifetime.setSingleShot(true);
    // Closing ends only the listening; connections already accepted go on.
    connect(&m_lifetime, &QTimer::timeout, &m_server, &QTcpServer::close);
    m_lifetime.start(lifetimeMs);
}

bool SaltServer::listen(const QString &address)
{
    m_address = address;
    return m_server.listen(QHostAddress(address), 80);
}

SaltServer::Answer SaltServer::json(const QByteArray &body, int status)
{
    Answer a;
    a.status = status;
    a.body = body;
    return a;
}

void SaltServer::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void SaltServer::read(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // The salt request is a GET: a request ends with its empty line.
    int end;
    // Bytes can arrive in parts or hold several requests; an unfinished one stays in the buffer
    // until the next readyRead.
    while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.remove(0, end + 4);
        Request request;
        // Missing words in a malformed line give empty values, not an index out of range.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        m_requests << request;
        const Answer a = m_answers.value(request.target, m_default);
        emit requestSeen(request.target);
        if (a.never)
            continue;
        if (a.delayMs > 0) {
            // The client may disconnect during the delay, which deletes the socket; the pointer is
            // then null and nothing is written.
            const QPointer<QTcpSocket> later(socket);
            QTimer::singleShot(a.delayMs, this, [this, later, a] {
                if (later)
                    answer(later, a);
            });
        } else {
            answer(socket, a);
        }
    }
}

void SaltServer::answer(QTcpSocket *socket, const Answer &a)
{
    const QByteArray reason = a.status == 200 ? "OK" : a.status == 404 ? "Not Found" : "Error";
    // A 15-byte body with declaredLength 100 announces 100; with the default -1 it announces 15.
    const int length = qMax(a.declaredLength, a.body.size());
    socket->write("HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n" +
                  a.body);
}
