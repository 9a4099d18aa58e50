#include "app/serviceadmin.h"

#include "app/programstart.h"
#include "app/servicecredential.h"
#include "app/servicehome.h"
#include "app/windowsaccount.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

QString tr(const char *text)
{
    return QCoreApplication::translate("serviceadmin", text);
}

// What each command did goes to standard output, why it failed to standard error; a start without a console (from
// Explorer, from the installer) shows a failure in a message box instead, since nobody would read it otherwise.
class Report
{
public:
    explicit Report(const QString &command)
        : m_command(command)
        , m_console(useParentConsole())
    {
    }
    void done(const QString &text) const { writeStandard(STD_OUTPUT_HANDLE, text + QLatin1Char('\n')); }
    // Something the command could not do that is no reason to fail it.
    void warn(const QString &text) const
    {
        writeStandard(STD_ERROR_HANDLE, QStringLiteral("TQuarn Connector %1: %2\n").arg(m_command, text));
    }
    int failed(const QString &text) const
    {
        const QString line = QStringLiteral("TQuarn Connector %1: %2").arg(m_command, text);
        if (m_console)
            writeStandard(STD_ERROR_HANDLE, line + QLatin1Char('\n'));
        else
            ::MessageBoxW(nullptr, wide(line), L"TQuarn Connector", MB_OK | MB_ICONWARNING);
        return 1;
    }

private:
    QString m_command;
    bool m_console;
};

QString systemError(DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = length > 0 ? QString::fromWCharArray(text, int(length)).trimmed() : QString();
    if (text)
        ::LocalFree(text);
    return message.isEmpty() ? QStringLiteral("errore %1").arg(code) : QStringLiteral("%1 (%2)").arg(message).arg(code);
}

// An elevated administrator: a member of Administrators whose token has that group enabled (in the token of an
// administrator that UAC did not elevate, it is there for denying only).
bool elevated()
{
    WindowsAccount::Sid administrators = WindowsAccount::wellKnown(WinBuiltinAdministratorsSid);
    BOOL member = FALSE;
    return !administrators.isEmpty() &&
           ::CheckTokenMembership(nullptr, WindowsAccount::sidPointer(administrators), &member) && member;
}

struct CloseService
{
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CloseService>;

QString programPath()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
            return QString();
        if (length < path.size())
            return QString::fromWCharArray(path.data(), int(length));
        path.resize(path.size() * 2);
    }
}

// The service's folder and its tmp: owned by the administrators, with an access list of their own (not inherited
// from ProgramData, where every user may create folders, so one may have made this one first and own it): LocalSystem
// and the administrators in full, the installing user reading (the log, the settings). What is in them inherits
// that, but for the password file, whose list is its own. A link in their place (a junction to elsewhere) is refused.
bool secureFolder(const QString &folder, const WindowsAccount::Sid &user, QString *error)
{
    const QString native = QDir::toNativeSeparators(folder);
    const QString sddl = QStringLiteral("O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;%1)")
                             .arg(WindowsAccount::text(user));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl), SDDL_REVISION_1, &descriptor, nullptr)) {
        *error = tr("nessuna lista di accesso per %1: %2").arg(native, systemError(::GetLastError()));
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(wide(native));
    DWORD code = ERROR_SUCCESS;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
        if (!::CreateDirectoryW(wide(native), &security))
            code = ::GetLastError();
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::LocalFree(descriptor);
        *error = tr("%1 esiste ma non è una cartella (un file o un collegamento): rimuoverlo e ripetere").arg(native);
        return false;
    }
    if (code == ERROR_SUCCESS) {
        // A folder that was there keeps nothing of its former owner's list; what inherits from it follows.
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        PSID owner = nullptr;
        ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
        code = ::SetNamedSecurityInfoW(const_cast<wchar_t *>(wide(native)), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       owner, nullptr, dacl, nullptr);
    }
    ::LocalFree(descriptor);
    if (code != ERROR_SUCCESS) {
        *error = tr("la cartella %1 non si può creare o proteggere: %2").arg(native, systemError(code));
        return false;
    }
    return true;
}

bool setServiceValue(HKEY key, const wchar_t *name, DWORD type, const QString &value, QString *error)
{
    // REG_MULTI_SZ ends with a second NUL, REG_SZ with one; both are counted in bytes.
    const int chars = value.size() + (type == REG_MULTI_SZ ? 2 : 1);
    std::vector<wchar_t> data(size_t(chars), L'\0');
    value.toWCharArray(data.data());
    const LSTATUS status = ::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE *>(data.data()),
                                            DWORD(chars * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS)
        *error = tr("il valore %1 del servizio non si può scrivere: %2")
                     .arg(QString::fromWCharArray(name), systemError(DWORD(status)));
    return status == ERROR_SUCCESS;
}

// The registry's side of the service: who installed it (the control socket admits that user), and the folder the
// service is to use when the installation was told another one (TQC_SERVICE_HOME reaches the service only this way).
bool recordInRegistry(const WindowsAccount::Sid &user, QString *error)
{
    const QString serviceKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\%1").arg(ServiceHome::name());
    HKEY key = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(serviceKey), 0, KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) {
        *error = tr("la chiave del servizio non si apre: %1").arg(systemError(DWORD(status)));
        return false;
    }
    const QString chosenHome = qEnvironmentVariable("TQC_SERVICE_HOME");
    bool ok = true;
    if (chosenHome.isEmpty())
        ::RegDeleteValueW(key, L"Environment");
    else
        ok = setServiceValue(key, L"Environment", REG_MULTI_SZ,
                             QStringLiteral("TQC_SERVICE_HOME=") + QDir::toNativeSeparators(ServiceHome::folder()),
                             error);
    ::RegCloseKey(key);
    if (!ok)
        return false;
    status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(ServiceHome::parametersKey()), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        *error = tr("la chiave %1 non si crea: %2").arg(ServiceHome::parametersKey(), systemError(DWORD(status)));
        return false;
    }
    ok = setServiceValue(key, wide(ServiceHome::installingUserValue()), REG_SZ, WindowsAccount::text(user), error);
    ::RegCloseKey(key);
    return ok;
}

// Description, restarts after a crash, and the time a stop at shutdown may take. A setting this system does not know
// (ERROR_INVALID_LEVEL: Wine has no failure actions) is told as a warning: the service runs without it.
bool configure(SC_HANDLE service, const Report &report, QString *error)
{
    QString description = QStringLiteral("Consegna i record delle chiamate del centralino a quarnCdr.txt, anche "
                                         "senza utenti collegati (TQuarn Connector senza finestra).");
    SERVICE_DESCRIPTIONW text = {const_cast<wchar_t *>(wide(description))};
    // Restarted 10 s after a crash (the process ended without reporting its stop), like systemd's Restart=on-failure
    // with RestartSec=10, and after a minute from the third crash of a day on. An end with an exit status (3: the
    // configuration is incomplete) is no crash: like systemd's RestartPreventExitStatus=3, it waits for the
    // administrator, so the actions are not taken for such ends (fFailureActionsOnNonCrashFailures stays FALSE).
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure = {};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = DWORD(std::size(actions));
    failure.lpsaActions = actions;
    SERVICE_FAILURE_ACTIONS_FLAG onNonCrash = {FALSE};
    // At shutdown the stop settles a hand-over under way: as long as systemd's TimeoutStopSec=120.
    SERVICE_PRESHUTDOWN_INFO preshutdown = {120000};
    const struct
    {
        DWORD level;
        void *info;
        const char *what;
    } settings[] = {{SERVICE_CONFIG_DESCRIPTION, &text, "la descrizione"},
                    {SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "il riavvio dopo un arresto anomalo"},
                    {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onNonCrash, "il riavvio dopo un arresto anomalo"},
                    {SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "il tempo di arresto allo spegnimento"}};
    for (const auto &setting : settings) {
        if (::ChangeServiceConfig2W(service, setting.level, setting.info))
            continue;
        const DWORD code = ::GetLastError();
        const QString problem = tr("%1 del servizio non si può impostare: %2").arg(tr(setting.what), systemError(code));
        if (code != ERROR_INVALID_LEVEL) {
            *error = problem;
            return false;
        }
        report.warn(problem);
    }
    return true;
}

int installService(const Report &report)
{
    const QString program = QDir::toNativeSeparators(programPath());
    const WindowsAccount::Sid user = WindowsAccount::processUser();
    const QString home = ServiceHome::folder();
    const QString nativeHome = QDir::toNativeSeparators(home);
    if (program.isEmpty() || user.isEmpty())
        return report.failed(tr("il percorso del programma o l'utente che lo esegue non sono noti: %1")
                                 .arg(systemError(::GetLastError())));
    QString error;
    if (!secureFolder(home, user, &error) || !secureFolder(QDir(home).filePath(QStringLiteral("tmp")), user, &error))
        return report.failed(error);

    const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager)
        return report.failed(tr("il gestore dei servizi non si apre: %1").arg(systemError(::GetLastError())));
    const QString binPath = QStringLiteral("\"%1\" --headless --service").arg(program);
    const QString name = ServiceHome::name();
    const wchar_t displayName[] = L"TQuarn Connector";
    bool existed = false;
    ScHandle service(::CreateServiceW(manager.get(), wide(name), displayName, SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                      wide(binPath), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service && ::GetLastError() == ERROR_SERVICE_EXISTS) {
        // Installed again (another folder, a repair): the one registration takes this program and the same settings.
        existed = true;
        ScHandle again(::OpenServiceW(manager.get(), wide(name), SERVICE_ALL_ACCESS));
        if (again &&
            !::ChangeServiceConfigW(again.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    wide(binPath), nullptr, nullptr, nullptr, L"LocalSystem", L"", displayName))
            return report.failed(
                tr("il servizio %1 esiste già e non si può aggiornare: %2").arg(name, systemError(::GetLastError())));
        service = std::move(again);
    }
    if (!service) {
        const DWORD code = ::GetLastError();
        return report.failed(code == ERROR_SERVICE_MARKED_FOR_DELETE
                                 ? tr("il servizio %1 è in corso di rimozione: chiudere la console dei servizi "
                                      "(services.msc) e ripetere")
                                       .arg(name)
                                 : tr("il servizio %1 non si può registrare: %2").arg(name, systemError(code)));
    }
    if (!configure(service.get(), report, &error) || !recordInRegistry(user, &error))
        return report.failed(error);

    SERVICE_STATUS status = {};
    const bool running = ::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED;
    report.done(tr("Servizio %1 %2: avvio automatico all'accensione, account LocalSystem, comando %3.")
                    .arg(name, existed ? tr("già registrato, aggiornato") : tr("registrato"), binPath));
    report.done(tr("Cartella del servizio: %1 (tqc.ini, tqc_log.txt; le chiamate in attesa in tmp); %2 la può leggere.")
                    .arg(nativeHome, WindowsAccount::describe(user)));
    if (running)
        report.done(tr("Il servizio è in esecuzione: usa il nuovo comando dal prossimo avvio "
                       "(sc stop %1, poi sc start %1).")
                        .arg(name));
    else
        report.done(tr("Poi: la password con --service-password, tqc.ini in %1, e sc start %2.").arg(nativeHome, name));
    return 0;
}

int uninstallService(const Report &report)
{
    const QString name = ServiceHome::name();
    const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return report.failed(tr("il gestore dei servizi non si apre: %1").arg(systemError(::GetLastError())));
    const ScHandle service(::OpenServiceW(manager.get(), wide(name), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_SERVICE_DOES_NOT_EXIST)
            return report.failed(tr("il servizio %1 non si apre: %2").arg(name, systemError(code)));
        report.done(tr("Il servizio %1 non è registrato: niente da rimuovere.").arg(name));
        return 0;
    }
    // Stopped first, as a stop from the SCM always is: the hand-over under way settles (within its 120 s), so the
    // program file can go and nothing is left half delivered.
    SERVICE_STATUS status = {};
    if (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
        report.done(tr("Arresto del servizio %1...").arg(name));
        if (status.dwCurrentState != SERVICE_STOP_PENDING &&
            !::ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
            ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            return report.failed(tr("il servizio %1 non si arresta: %2").arg(name, systemError(::GetLastError())));
        for (int waited = 0; waited < 150 * 4 && status.dwCurrentState != SERVICE_STOPPED; ++waited) {
            ::Sleep(250);
            if (!::QueryServiceStatus(service.get(), &status))
                break;
        }
        if (status.dwCurrentState != SERVICE_STOPPED)
            return report.failed(tr("il servizio %1 non si è arrestato in 150 s: non è stato rimosso. Controllare "
                                    "tqc_log.txt in %2 e ripetere.")
                                     .arg(name, QDir::toNativeSeparators(ServiceHome::folder())));
    }
    if (!::DeleteService(service.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return report.failed(tr("il servizio %1 non si può rimuovere: %2").arg(name, systemError(::GetLastError())));
    report.done(tr("Servizio %1 rimosso.").arg(name));
    report.done(tr("La cartella %1 resta com'è, con tqc.ini (e la posizione dell'ultima chiamata consegnata), il log e "
                   "la password: una nuova installazione del servizio riprende da lì. Se non serve più, cancellarla a "
                   "mano.")
                    .arg(QDir::toNativeSeparators(ServiceHome::folder())));
    return 0;
}

// One line of standard input, at most the password's limit and its line end. A console is read with its echo off
// and as UTF-16 (its code page is not UTF-8); a pipe or file as UTF-8, a byte-order mark before it taken off.
bool readSecretLine(QByteArray *line, QString *error)
{
    constexpr int limit = int(ServiceCredential::MaxSize) + 3; // one more than allowed, and "\r\n"
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE console = nullptr;
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        console = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        input = console;
    }
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        *error = tr("nessuno standard input da cui leggere la password");
        return false;
    }
    DWORD mode = 0;
    if (::GetConsoleMode(input, &mode)) {
        ::SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD(ENABLE_ECHO_INPUT));
        writeStandard(STD_ERROR_HANDLE, tr("Password del centralino (non viene mostrata): "));
        std::vector<wchar_t> chars(size_t(limit), L'\0');
        DWORD total = 0;
        while (total < DWORD(limit)) {
            DWORD read = 0;
            if (!::ReadConsoleW(input, chars.data() + total, DWORD(limit) - total, &read, nullptr) || read == 0)
                break;
            total += read;
            if (std::find(chars.begin(), chars.begin() + total, L'\n') != chars.begin() + total)
                break;
        }
        ::SetConsoleMode(input, mode);
        writeStandard(STD_ERROR_HANDLE, QStringLiteral("\n"));
        QString text = QString::fromWCharArray(chars.data(), int(total));
        ::SecureZeroMemory(chars.data(), chars.size() * sizeof(wchar_t));
        *line = text.left(text.indexOf(QLatin1Char('\n')) + 1).toUtf8();
        if (line->isEmpty())
            *line = text.toUtf8();
        text.fill(QLatin1Char('\0'));
    } else {
        char byte = 0;
        DWORD read = 0;
        while (line->size() < limit && ::ReadFile(input, &byte, 1, &read, nullptr) && read == 1) {
            line->append(byte);
            if (byte == '\n')
                break;
        }
        if (line->startsWith("\xef\xbb\xbf"))
            line->remove(0, 3);
    }
    if (console)
        ::CloseHandle(console);
    return true;
}

int storePassword(const Report &report)
{
    const QString home = ServiceHome::folder();
    if (!QFileInfo(home).isDir())
        return report.failed(
            tr("la cartella del servizio %1 non c'è: prima --install-service").arg(QDir::toNativeSeparators(home)));
    QByteArray line;
    QString error;
    const bool read = readSecretLine(&line, &error);
    const QString path = QDir(home).filePath(ServiceCredential::passwordName());
    const bool stored = read && ServiceCredential::writeProtected(path, line, &error);
    line.fill('\0');
    if (!stored)
        return report.failed(tr("la password non è stata salvata: %1").arg(error));
    report.done(tr("Password del centralino salvata in %1: cifrata con la chiave di questo computer, leggibile solo da "
                   "LocalSystem e dagli amministratori. Il servizio la usa dal suo prossimo avvio.")
                    .arg(QDir::toNativeSeparators(path)));
    return 0;
}

} // namespace

int runServiceAdministration(RunMode mode, int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString command = mode == RunMode::InstallService     ? QStringLiteral("--install-service")
                            : mode == RunMode::UninstallService ? QStringLiteral("--uninstall-service")
                                                                : QStringLiteral("--service-password");
    const Report report(command);
    if (!elevated())
        return report.failed(tr("servono i diritti di amministratore. Aprire il prompt dei comandi con \"Esegui come "
                                "amministratore\" e ripetere il comando."));
    switch (mode) {
    case RunMode::InstallService:
        return installService(report);
    case RunMode::UninstallService:
        return uninstallService(report);
    default:
        return storePassword(report);
    }
}
