#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <functional>

// A minimal exchange that keeps every request exactly as it came over the
// wire, for checks that a parsing server would hide (an extra header line, a
// path that was changed on the way). It answers salt requests with a JSON
// salt and every other request with the CDR text of `answer`, one request per
// connection, or with a body that never ends. Listens on port 80 of a
// loopback address; stops by itself after its lifetime, connections included.
class RawExchange : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray raw;           // request line, header lines, blank line, body
        QByteArray requestLine;   // "POST /rest/cdr/quarn HTTP/1.1"
        QList<QByteArray> header; // the header lines, each without its CR LF
        QByteArray body;
        QByteArray target() const { return requestLine.split(' ').value(1); }
        bool isSalt() const { return target().startsWith("/rest/salt/"); }
    };

    explicit RawExchange(const QHostAddress &address, int lifetimeMs = 120000);

    bool isListening() const { return m_server.isListening(); }
    QList<Request> requests() const { return m_requests; }
    QList<Request> cdrRequests() const;

    // The body of CDR answers; and the status, 200 unless set.
    void setAnswer(const QByteArray &body, int status = 200)
    {
        m_answer = body;
        m_status = status;
        m_unit.clear();
    }
    // CDR answers without end: `head` at once, then `unit` every `everyMs` (0: as fast as the client takes it),
    // until the client goes away or the exchange's lifetime ends.
    void setEndlessAnswer(const QByteArray &head, const QByteArray &unit, int everyMs)
    {
        m_answer = head;
        m_unit = unit;
        m_everyMs = everyMs;
    }
    // Bytes of endless answers sent so far.
    qint64 streamed() const { return m_streamed; }
    // Runs when a CDR request has arrived, before it is answered.
    void onCdrRequest(std::function<void()> hook) { m_hook = std::move(hook); }

private:
    void serve(QTcpSocket *socket);
    void stream(QTcpSocket *socket);

    QTcpServer m_server;
    QTimer m_lifetime;
    QList<Request> m_requests;
    QByteArray m_answer;
    int m_status = 200;
    QByteArray m_unit; // not empty: CDR answers are endless
    int m_everyMs = 0;
    qint64 m_streamed = 0;
    std::function<void()> m_hook;
};
