/*
 * Sends one blocking HTTP request to the simulator and returns what came back, and builds the XML
 * body of a V4new request. httpSend() makes its own QNetworkAccessManager for the call, so no open
 * connection or cookie carries over to the next exchange. It runs a local event loop until the
 * reply finishes, so the caller needs a QCoreApplication. Failures come back as values in
 * HttpAnswer.
 */
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QUrl>

// One HTTP exchange with the simulator, the way a client sees it.
struct HttpAnswer
{
    int status = 0; // 0: no status line arrived
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray contentType;
    qint64 elapsedMs = 0;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// A GET goes out without the body argument. When the timeout strikes, the answer has error
// OperationCanceledError.
inline HttpAnswer httpSend(const QByteArray &method, const QUrl &url, const QByteArray &body = {},
                           const HttpHeaders &headers = {}, int timeoutMs = 10000)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    for (const auto &header : headers) {
        request.setRawHeader(header.first, header.second);
    }
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = method == "GET" ? manager.get(request) : manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A finished reply does not emit finished() again, so entering the loop then would wait
    // forever.
    if (!reply->isFinished()) {
        loop.exec();
    }
    HttpAnswer answer;
    answer.elapsedMs = clock.elapsed();
    // Without a status line the attribute is an invalid QVariant, which toInt() turns into 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.error = reply->error();
    if (reply->isOpen()) {
        answer.body = reply->readAll();
    }
    answer.contentType = reply->rawHeader("Content-Type");
    delete reply;
    return answer;
}

// A V4new request body in the exchange's fixed form.
inline QByteArray v4newBody(const QByteArray &begin, const QByteArray &limit, bool exclLocal, bool exclIn, bool exclOut)
{
    const auto flag = [](const char *name, bool on) {
        return "<" + QByteArray(name) + ">" + (on ? "true" : "false") + "</" + name + ">";
    };
    // An empty begin or limit leaves its element out, while the three flags are written as true or
    // false in every body.
    return "<?xml version=\"1.0\"?><tpbx_request><cdr>" +
           (begin.isEmpty() ? QByteArray() : "<begin>" + begin + "</begin>") +
           (limit.isEmpty() ? QByteArray() : "<limit>" + limit + "</limit>") + flag("quarnExcludeLocal", exclLocal) +
           flag("quarnExcludeIn", exclIn) + flag("quarnExcludeOut", exclOut) + "</cdr></tpbx_request>";
}
