#pragma once

// The service manager's end of the notify protocol: a datagram socket the test binds in a folder of its own and
// names in NOTIFY_SOCKET, for the program (or the class) under test to tell READY, WATCHDOG and STOPPING to.
// POSIX only.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

class NotifySocket
{
public:
    NotifySocket()
    {
        if (!m_dir.isValid())
            return;
        m_path = QFile::encodeName(m_dir.filePath(QStringLiteral("notify")));
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (size_t(m_path.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, m_path.constData(), size_t(m_path.size()));
        m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_socket);
            m_socket = -1;
        }
    }
    ~NotifySocket()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool isValid() const { return m_socket >= 0; }
    // The value of NOTIFY_SOCKET.
    QByteArray path() const { return m_path; }
    // The datagrams that arrived since the last call, oldest first, without waiting.
    QStringList received()
    {
        QStringList messages;
        char buffer[4096];
        for (;;) {
            const ssize_t n = m_socket < 0 ? -1 : ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            messages << QString::fromUtf8(buffer, int(n));
        }
        return messages;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_path;
    int m_socket = -1;
};

} // namespace testsupport
