#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

class QTcpSocket;

// A small HTTP/1.1 server on the test's own thread, standing in for the
// exchange's salt endpoint where the simulator cannot give the answer a test
// needs (other JSON shapes, slow or missing answers). It records every request
// and answers by request target. It serves while the thread runs an event loop
// (Sigilbox's salt wait is one) and closes itself after its lifetime.
class SaltServer : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        int status = 200;
        QByteArray body;
        int delayMs = 0;         // answer after this long
        bool never = false;      // read the request, never answer
        int declaredLength = -1; // Content-Length to announce when larger than body (the rest never comes)
    };
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QMap<QByteArray, QByteArray> headers; // names in lower case
    };

    explicit SaltServer(QObject *parent = nullptr, int lifetimeMs = 120000);

    bool listen(const QString &address);
    // listen, answering every request with answer.
    bool serve(const QString &address, const Answer &answer)
    {
        setAnswer(answer);
        return listen(address);
    }
    QString address() const { return m_address; }

    // The answer to every request whose target has no answer of its own.
    void setAnswer(const Answer &answer) { m_default = answer; }
    void setAnswer(const QByteArray &target, const Answer &answer) { m_answers.insert(target, answer); }
    static Answer json(const QByteArray &body, int status = 200);

    const QList<Request> &requests() const { return m_requests; }
    int openConnections() const { return m_buffers.size(); }

signals:
    void requestSeen(const QByteArray &target);

private:
    void accept();
    void read(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Answer &answer);

    QTcpServer m_server;
    QTimer m_lifetime;
    QString m_address;
    Answer m_default;
    QHash<QByteArray, Answer> m_answers;
    QList<Request> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};
