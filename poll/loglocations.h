#pragma once

// Where each log entry of the program says it comes from. The log's location field has named the function that
// wrote the entry since the first version, and people and monitoring search the log by it: the texts stay as they
// are, whichever function writes the entry now.
namespace LogLocation {
inline constexpr char Constructor[] =
    "MainWindow::MainWindow(const QString&, const QString&, const QString&, bool, quint64, QWidget*)";
inline constexpr char InitLogger[] = "void MainWindow::initLogger()";
inline constexpr char StartRefused[] = "static void MainWindow::logStartRefused(const QString&)";
inline constexpr char WaitForSecretStore[] = "void MainWindow::waitForSecretStore()";
inline constexpr char WatchSettingsStore[] = "void MainWindow::watchSettingsStore()";
inline constexpr char OpenConfigurationPanel[] = "void MainWindow::openConfigurationPanel()";
inline constexpr char SendRestApiCommand[] = "void MainWindow::sendRestApiCommand()";
inline constexpr char HandleRestApiResponse[] = "void MainWindow::handleRestApiResponse(QNetworkReply*)";
inline constexpr char CopyFile[] = "void MainWindow::copyFile()";
inline constexpr char SavePosition[] = "void MainWindow::savePosition(const CdrPosition&)";
inline constexpr char TakeBackLostCalls[] = "bool MainWindow::takeBackLostCalls()";
inline constexpr char AnswersCurrentPosition[] = "bool MainWindow::answersCurrentPosition(const QNetworkReply&)";
inline constexpr char CheckSettingsFile[] = "void MainWindow::checkSettingsFile()";
inline constexpr char RecoverPollCycle[] = "void MainWindow::recoverPollCycle()";
inline constexpr char StartRefreshTimer[] = "void MainWindow::startRefreshTimer(quint64)";
inline constexpr char CanSendApi[] = "bool MainWindow::canSendApi()";
inline constexpr char PollNow[] = "void MainWindow::pollNow()";
inline constexpr char RefuseCertificate[] =
    "void MainWindow::refuseCertificate(QNetworkReply*, const QString&, const QString&, const QSslCertificate&, bool)";
inline constexpr char WarnPlainV3Once[] = "void MainWindow::warnPlainV3Once()";
inline constexpr char NotePollFailed[] = "void MainWindow::notePollFailed(const QString&)";
inline constexpr char NotePollSucceeded[] = "void MainWindow::notePollSucceeded()";
inline constexpr char NoteDeliveryFailed[] = "void MainWindow::noteDeliveryFailed(const QString&)";
inline constexpr char NoteDelivered[] = "void MainWindow::noteDelivered(bool)";
inline constexpr char NoteSettingsSaved[] = "void MainWindow::noteSettingsSaved(bool)";
inline constexpr char TrayHoldsWindow[] = "bool MainWindow::trayHoldsWindow()";
inline constexpr char BringToFront[] = "void MainWindow::bringToFront()";
// The start's own notes (locks, the temporary folder, a tqc.ini taken over), written once the log is open.
inline constexpr char EntryPoint[] = "int main(int, char**)";
// What a run without a window logs in place of the window's status line and notifications.
inline constexpr char Headless[] = "int runHeadless(int, char**)";
// The control socket: who asked, what was refused or dropped, settings applied from a view.
inline constexpr char ControlServer[] = "void ControlServer::serve(QLocalSocket*)";
} // namespace LogLocation
