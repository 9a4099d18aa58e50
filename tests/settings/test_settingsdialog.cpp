/*
 * Drives the settings dialog through its own widgets and checks what the user sees, what the
 * record behind the form holds and what lands in tqc.ini. A test builds a SettingsWdg, reaches its
 * widgets by object name through Form, fills or breaks fields, and clicks Apply inside
 * answerMessageBoxes, which presses OK on the boxes and hands back their texts. It then compares
 * those texts, the dialog's result, the getters and the file. The cases run in one process and one
 * current folder, so init() deletes tqc.ini ahead of them, and main() has to enter the private
 * keyring before the application object exists.
 */
#include "settings/settingsini.h"
#include "settings/settingswdg.h"
#include "support/settingsstoreprobe.h"

#include "privatekeyring.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegExpValidator>
#include <QSettings>
#include <QtTest>

#include <functional>

namespace {

// The record behind the form: its store's.
SettingsData &record(SettingsWdg &w)
{
    // This is the live record, not a copy, so a test can plant values in it without going through
    // the form. Tests that do so call refreshForm() afterwards, which brings the planted values
    // into the widgets.
    return SettingsStoreProbe::data(*w.store());
}

// Gives null when no child has both this type and this object name. The tests use most of the
// results without a check, so the names passed in have to follow the object names in the dialog.
template <class T> T *child(const QWidget &w, const char *name)
{
    return w.findChild<T *>(QString::fromLatin1(name));
}

// Borrowed pointers to the dialog's widgets: the dialog owns them, so a Form must not be used
// after its dialog is gone. The tests declare the dialog first and the Form after it, which
// destroys them in the right order.
struct Form
{
    explicit Form(SettingsWdg &w)
        : dlg(w)
    {
    }
    // Has to stay ahead of the widget pointers: members are initialised in the order of their
    // declaration, and the initialisers below already search through dlg.
    SettingsWdg &dlg;
    QRadioButton *rbV3 = child<QRadioButton>(dlg, "rbV3");
    QRadioButton *rbV4 = child<QRadioButton>(dlg, "rbV4");
    QRadioButton *rbV4new = child<QRadioButton>(dlg, "rbV4new");
    QLineEdit *txtTAddress = child<QLineEdit>(dlg, "txtTAddress");
    QLabel *lblTenantDomain = child<QLabel>(dlg, "lblTenantDomain");
    QLineEdit *txtTenantDomain = child<QLineEdit>(dlg, "txtTenantDomain");
    QLineEdit *txtUsername = child<QLineEdit>(dlg, "txtUsername");
    QLineEdit *txtPwd = child<QLineEdit>(dlg, "txtPwd");
    QLabel *lblPwdPrivacy = child<QLabel>(dlg, "lblPwdPrivacy");
    QLineEdit *txtPwdPrivacy = child<QLineEdit>(dlg, "txtPwdPrivacy");
    QLineEdit *txtInterval = child<QLineEdit>(dlg, "txtInterval");
    QDateEdit *cdrDateFrom = child<QDateEdit>(dlg, "cdrDateFrom");
    QLineEdit *txtLimit = child<QLineEdit>(dlg, "txtLimit");
    QLabel *txtPath = child<QLabel>(dlg, "txtPath");
    QPushButton *pbBrowse = child<QPushButton>(dlg, "pbBrowse");
    QCheckBox *chkExclLocal = child<QCheckBox>(dlg, "chkExclLocal");
    QCheckBox *chkExclIncoming = child<QCheckBox>(dlg, "chkExclIncoming");
    QCheckBox *chkExclOutcoming = child<QCheckBox>(dlg, "chkExclOutcoming");
    QLineEdit *txtLastCallId = child<QLineEdit>(dlg, "txtLastCallId");
    QCheckBox *chkReorderFrom = child<QCheckBox>(dlg, "chkReorderFrom");
    QLineEdit *txtReorderFrom = child<QLineEdit>(dlg, "txtReorderFrom");
    QPushButton *pbSave = child<QPushButton>(dlg, "pbSave");
    QPushButton *pbCancel = child<QPushButton>(dlg, "pbCancel");

    // A form that passes every check.
    void fillValid()
    {
        // Only these four fields are set; tenant, interval, limit, exclusions and position keep
        // what the test gave them. A test that needs a value of its own in one of the four sets it
        // after this call, or it is overwritten.
        txtPath->setText(QDir::currentPath()); // Apply tries it for writing
        txtUsername->setText(QStringLiteral("admin"));
        txtPwd->setText(QStringLiteral("secret"));
        txtTAddress->setText(QStringLiteral("127.0.0.1"));
    }
};

// Runs `action`, answering every message box it opens: records the title and
// text (and the further problems below them, when there are) and presses OK.
QStringList answerMessageBoxes(const std::function<void()> &action)
{
    // The action blocks for as long as a modal box is open, so the box has to be answered from the
    // event loop that runs inside it. That is why the timer starts before the action. An empty
    // list means that no box came up, which the tests read as an accepted Apply. The list is
    // declared before the timer and therefore outlives the lambda that writes to it.
    QStringList seen;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // The order matters to the callers: entry 0 is the title, entry 1 the first problem, entry
        // 2 the remaining problems if there are some. A second box would append its own entries
        // and so show up in comparisons of the whole list or its size.
        seen << box->windowTitle() << box->text();
        if (!box->informativeText().isEmpty())
            seen << box->informativeText();
        QCOMPARE(box->icon(), QMessageBox::Warning);
        QCOMPARE(box->buttons().size(), 1);
        // Closes the box and so ends its event loop, which lets the action go on and return.
        box->button(QMessageBox::Ok)->click();
    });
    poll.start();
    action();
    return seen;
}

// A file that cannot be opened gives the same empty array as an empty file; the caller looks for
// lines in the result, so both make its check fail.
QByteArray readEntry(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// QTest runs the slots in the order of their declaration and calls a slot once for each row that
// its _data partner adds. Dialogs and stores are locals of a slot, so what one case hands to the
// next is only what it leaves outside the process's objects, such as files.
class TestSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each data row too, not just before each slot. Without it the file saved by one
    // Apply would fill the next dialog, and the checks that a refused Apply wrote no file would
    // fail. Removing a file that is not there does no harm.
    void init() { QFile::remove(QStringLiteral("tqc.ini")); }

    void firstShowingWithoutFile()
    {
        SettingsWdg w(nullptr);
        Form f(w);
        // Checked here and again after refreshForm(): with no file the record has no date to show,
        // and the refresh must leave the form's own starting date in place instead of replacing
        // it.
        QCOMPARE(f.cdrDateFrom->date(), QDate(2018, 1, 1));
        w.refreshForm();
        QVERIFY(f.rbV4->isChecked());
        QCOMPARE(f.txtTenantDomain->text(), QStringLiteral("default"));
        QCOMPARE(f.txtInterval->text(), QStringLiteral("5"));
        QCOMPARE(f.txtLimit->text(), QStringLiteral("0"));
        QCOMPARE(f.txtLastCallId->text(), QStringLiteral("0"));
        QVERIFY(!f.chkReorderFrom->isChecked());
        QCOMPARE(f.txtReorderFrom->text(), QStringLiteral("0"));
        QVERIFY(!f.txtReorderFrom->isEnabled());
        QCOMPARE(f.cdrDateFrom->date(), QDate(2018, 1, 1));
        QVERIFY(f.txtPath->text().isEmpty());

        w.show();
        const QStringList seen = answerMessageBoxes([&] { f.pbSave->click(); });
        // Every empty field is told in the one box, the first of them as its text.
        QCOMPARE(seen, (QStringList{QStringLiteral("Informazione mancante"),
                                    QStringLiteral("Il campo \"Path di salvataggio log\" è obbligatorio"),
                                    QStringLiteral("Il campo \"Username\" è obbligatorio\n"
                                                   "Il campo \"Password\" è obbligatorio\n"
                                                   "L'indirizzo IP del TrelviaPBX non è valido")}));
        // A refused Apply leaves the dialog open for correction and writes nothing at all, not
        // even the fields that were in order.
        QVERIFY(w.isVisible());
        QVERIFY(!QFile::exists(QStringLiteral("tqc.ini")));
    }

    // The number in the first column is an index into the breakers array of messages(), so rows
    // and breakers have to keep the same order. That order is also the one in which Apply reports
    // its problems; a new check belongs at the same place in both.
    void messages_data()
    {
        QTest::addColumn<int>("firstBroken");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // The first problem decides the title. An empty address counts as missing information,
        // while an address that is there but malformed, as in applyChecks_data(), comes under the
        // other title.
        const QString missing = QStringLiteral("Informazione mancante");
        const QString wrong = QStringLiteral("Informazione non corretta");
        QTest::newRow("path") << 0 << missing << QStringLiteral("Il campo \"Path di salvataggio log\" è obbligatorio");
        QTest::newRow("username") << 1 << missing << QStringLiteral("Il campo \"Username\" è obbligatorio");
        QTest::newRow("password") << 2 << missing << QStringLiteral("Il campo \"Password\" è obbligatorio");
        QTest::newRow("address") << 3 << missing << QStringLiteral("L'indirizzo IP del TrelviaPBX non è valido");
        QTest::newRow("reorder") << 4 << wrong
                                 << QStringLiteral("Il campo \"Riordina CallId da\" deve essere un CallId valido");
        QTest::newRow("all excluded") << 5 << wrong
                                      << QStringLiteral("Non possono essere escluse tutte le tipologie di chiamata!");
    }

    // Every row breaks its own field and all that are checked after it: the
    // first message of the table's order is the box's text, the others
    // follow below it in the same box.
    void messages()
    {
        QFETCH(int, firstBroken);
        QFETCH(QString, title);
        QFETCH(QString, text);
        SettingsWdg w(nullptr);
        // A marker that differs from the address fillValid() types into the form. Finding it still
        // in the record at the end proves that the refused Apply copied nothing.
        record(w).taddress = QStringLiteral("stored");
        w.refreshForm();
        Form f(w);
        f.fillValid();
        // Entry i undoes one thing that fillValid() or the defaults had right. There are six
        // entries, and both the loop bound 6 and the 5 in the count of further problems depend on
        // that.
        const std::function<void()> breakers[] = {
            [&] { f.txtPath->clear(); },
            [&] { f.txtUsername->clear(); },
            [&] { f.txtPwd->clear(); },
            [&] { f.txtTAddress->clear(); },
            [&] {
                // The box has to be checked first, because the number is ignored while it is off.
                f.chkReorderFrom->setChecked(true);
                // Thirteen digits, one short of a call id. setText() does not ask the field's
                // validator, so the test can place a text that typing could leave unfinished.
                f.txtReorderFrom->setText(QStringLiteral("2021030510012"));
            },
            [&] {
                // Disabled boxes count as well: checked under V4 they block Apply.
                f.chkExclLocal->setChecked(true);
                f.chkExclIncoming->setChecked(true);
                f.chkExclOutcoming->setChecked(true);
            },
        };
        // Starting at 4, for example, breaks the reorder number and the exclusions and leaves the
        // first four fields valid.
        for (int i = firstBroken; i < 6; ++i)
            breakers[i]();
        w.show();
        const QStringList seen = answerMessageBoxes([&] { f.pbSave->click(); });
        QCOMPARE(seen.mid(0, 2), (QStringList{title, text}));
        // Counts the lines of the third entry. In the "username" row, entries 1 to 5 are broken:
        // the first is the box's text, the other four stand below it with three line breaks
        // between them, so 3 + 1 = 5 - 1. In the "all excluded" row nothing follows the first
        // problem, there is no third entry, and 0 = 5 - 5.
        QCOMPARE(seen.size() > 2 ? seen.at(2).count(QLatin1Char('\n')) + 1 : 0, 5 - firstBroken);
        QVERIFY(w.isVisible());
        QCOMPARE(w.address(), QStringLiteral("stored"));
        QVERIFY(!QFile::exists(QStringLiteral("tqc.ini")));
    }

    void spacesCountAsContent()
    {
        SettingsWdg w(nullptr);
        Form f(w);
        w.refreshForm();
        f.fillValid();
        // Only an empty field counts as missing. A single blank passes and is stored as it is,
        // without trimming, since it may be part of a real user name or password. The address is
        // stricter: applyChecks_data() has a row where a trailing blank is refused.
        f.txtUsername->setText(QStringLiteral(" "));
        f.txtPwd->setText(QStringLiteral(" "));
        w.show();
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QCOMPARE(w.username(), QStringLiteral(" "));
    }

    // The address must be a host name or an IP address alone, and the delivery folder must take a file; every
    // problem is told in the one message box, the first as its text and the others below it.
    void applyChecks_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("folder"); // relative to the case folder, or absolute
        QTest::addColumn<bool>("noUser");
        QTest::addColumn<QStringList>("seen"); // empty: accepted
        const QString wrong = QStringLiteral("Informazione non corretta");
        const QString badAddress = QStringLiteral("L'indirizzo del TrelviaPBX deve essere solo un nome host o un "
                                                  "indirizzo IP: senza \"http://\", porta, percorso o spazi");
        const QString noUser = QStringLiteral("Il campo \"Username\" è obbligatorio");
        // Ends at the colon because applyChecks() compares only the beginning of each text;
        // whatever reason follows the colon is left out of the comparison.
        const QString readOnly = QStringLiteral("Nella cartella \"/proc\" non si può scrivere: ");
        QTest::newRow("IP address") << "127.0.0.77"
                                    << "." << false << QStringList();
        QTest::newRow("host name") << "pbx-1.example.com"
                                   << "." << false << QStringList();
        // An address full of colons is accepted while "host:8080" below is refused, so a colon
        // alone must not be taken for the start of a port.
        QTest::newRow("IPv6 address") << "::1"
                                      << "." << false << QStringList();
        QTest::newRow("scheme") << "http://127.0.0.77"
                                << "." << false << QStringList{wrong, badAddress};
        QTest::newRow("port") << "host:8080"
                              << "." << false << QStringList{wrong, badAddress};
        QTest::newRow("path") << "host/path"
                              << "." << false << QStringList{wrong, badAddress};
        // The trailing blank is reported, not silently trimmed away.
        QTest::newRow("space") << "host "
                               << "." << false << QStringList{wrong, badAddress};
        // A folder that is not there yet is taken: the hand-over waits for it.
        QTest::newRow("missing folder") << "host"
                                        << "missing" << false << QStringList();
        // The path exists but is a file, so it gets a message of its own, unlike a path that does
        // not exist yet, which is accepted.
        QTest::newRow("file in place of the folder")
            << "host"
            << "/proc/version" << false << QStringList{wrong, QStringLiteral("\"/proc/version\" non è una cartella")};
        // A read-only file system: not even root may create a file there.
        QTest::newRow("read-only folder") << "host"
                                          << "/proc" << false << QStringList{wrong, readOnly};
        // Three problems in one box: the folder is checked first and becomes the text, the user
        // name and the address follow as two lines. The title is that of the folder's problem,
        // although a missing user name on its own would bring the other title.
        QTest::newRow("all at once") << "http://host:8080/x"
                                     << "/proc" << true
                                     << QStringList{wrong, readOnly, noUser + QLatin1Char('\n') + badAddress};
    }

    void applyChecks()
    {
        QFETCH(QString, address);
        QFETCH(QString, folder);
        QFETCH(bool, noUser);
        QFETCH(QStringList, seen);
        SettingsWdg w(nullptr);
        Form f(w);
        w.refreshForm();
        f.fillValid();
        // Comes after fillValid(), which would otherwise put its own address and folder back.
        f.txtTAddress->setText(address);
        // A relative entry such as "missing" is joined to the current folder, while an absolute
        // one such as "/proc" passes through unchanged, so one column serves both kinds.
        f.txtPath->setText(QDir::current().absoluteFilePath(folder));
        if (noUser)
            f.txtUsername->clear();
        w.show();
        const QStringList told = answerMessageBoxes([&] { f.pbSave->click(); });
        // Compared before the loop, which indexes both lists by the same number. It also catches a
        // further box or a missing list of other problems.
        QCOMPARE(told.size(), seen.size());
        for (int i = 0; i < seen.size(); ++i)
            QVERIFY2(told.at(i).startsWith(seen.at(i)), qPrintable(told.at(i)));
        // Rejected is 0, the value a dialog's result has before it is finished, so a refused Apply
        // reads as Rejected even though the dialog is still open.
        QCOMPARE(w.result(), int(seen.isEmpty() ? QDialog::Accepted : QDialog::Rejected));
        QCOMPARE(QFile::exists(QStringLiteral("tqc.ini")), seen.isEmpty());
        // The probe file does not stay behind.
        QCOMPARE(QDir::current().entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral("probe")), QStringList());
    }

    // Tab goes through every field in reading order, and each caption is linked to its field.
    void tabOrderAndBuddies()
    {
        SettingsWdg w(nullptr);
        Form f(w);
        QStringList order;
        // The focus chain is a ring, so walking from the first radio button until it comes round
        // again visits each widget of the window once. It ignores whether a widget is shown, which
        // is why the dialog need not be shown here and why the list holds both the tenant and the
        // privacy password, although no generation shows the two together.
        QWidget *widget = f.rbV3;
        do {
            // Leaves out what Tab does not stop at, such as captions, and the inner parts that Qt
            // gives names beginning with "qt_", such as the line edit inside a date field.
            if ((widget->focusPolicy() & Qt::TabFocus) && !widget->objectName().startsWith(QLatin1String("qt_")))
                order << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != f.rbV3);
        QCOMPARE(order, (QStringList{"rbV3",
                                     "rbV4",
                                     "rbV4new",
                                     "chkHttps",
                                     "pbHttpsCertificate",
                                     "txtTAddress",
                                     "txtTenantDomain",
                                     "txtUsername",
                                     "txtPwd",
                                     "txtPwdPrivacy",
                                     "txtInterval",
                                     "cdrDateFrom",
                                     "txtLimit",
                                     "pbBrowse",
                                     "chkExclLocal",
                                     "chkExclIncoming",
                                     "chkExclOutcoming",
                                     "txtLastCallId",
                                     "chkReorderFrom",
                                     "txtReorderFrom",
                                     "chkAutostart",
                                     "pbSave",
                                     "pbCancel"}));
        // Maps each caption to the widget that its shortcut would focus. The generation's caption
        // leads to the first radio button, and the folder's caption to the browse button, because
        // the path itself is shown in a label and does not take Tab.
        const QMap<QString, QString> buddies{
            {"label_7", "rbV3"},        {"label", "txtTAddress"},       {"lblTenantDomain", "txtTenantDomain"},
            {"label_6", "txtUsername"}, {"label_3", "txtPwd"},          {"lblPwdPrivacy", "txtPwdPrivacy"},
            {"label_4", "txtInterval"}, {"lblDateFrom", "cdrDateFrom"}, {"label_8", "txtLimit"},
            {"label_2", "pbBrowse"},    {"label_5", "txtLastCallId"}};
        for (auto it = buddies.cbegin(); it != buddies.cend(); ++it) {
            const QLabel *label = w.findChild<QLabel *>(it.key());
            // The caption and its buddy are checked for null before the next line follows the
            // pointer; the message names the caption at fault.
            QVERIFY2(label && label->buddy(), qPrintable(it.key()));
            QCOMPARE(label->buddy()->objectName(), it.value());
        }
    }

    // "Avvia all'accesso" writes the user's start-at-login entry, which names the command it runs so that a login
    // after the program's removal stays quiet, and removes it again.
    void startAtLogin()
    {
        // Sends the start-at-login entry into the case folder, so that the test never touches the
        // login settings of the user who runs it. It has to be set before a dialog is built,
        // because a dialog already shows whether the entry exists.
        qputenv("XDG_CONFIG_HOME", QDir::current().absoluteFilePath(QStringLiteral("config")).toLocal8Bit());
        const QString entry =
            QDir::current().absoluteFilePath(QStringLiteral("config/autostart/tquarn-connector.desktop"));
        // An entry left by an earlier run would make the first pass start with the box checked;
        // init() clears only tqc.ini.
        QFile::remove(entry);
        for (const bool on : {true, false}) {
            SettingsWdg w(nullptr);
            Form f(w);
            w.refreshForm();
            auto *box = child<QCheckBox>(w, "chkAutostart");
            QCOMPARE(box->text(), QStringLiteral("Avvia all'accesso"));
            // Each pass has a new dialog that finds out the state from the entry itself. In the
            // first pass there is none, so the box is off and Apply creates the entry; in the
            // second pass the box is on because of that entry, and Apply removes it.
            QCOMPARE(box->isChecked(), !on);
            f.fillValid();
            box->setChecked(on);
            w.show();
            QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
            QCOMPARE(QFile::exists(entry), on);
        }
        QFile::remove(entry);
        // The second pass ended with the entry gone, so a further dialog writes it once more for
        // the look at its text.
        SettingsWdg w(nullptr);
        Form f(w);
        child<QCheckBox>(w, "chkAutostart")->setChecked(true);
        f.fillValid();
        w.show();
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        const QByteArray text = readEntry(entry);
        // The line breaks on both sides make these matches of whole lines. Without the leading
        // one, "Exec=" would also be found inside "TryExec=". A desktop skips an entry whose
        // TryExec program is not installed, which is what keeps a login quiet after removal.
        QVERIFY2(text.contains("\nTryExec=tquarn-connector\n") && text.contains("\nExec=tquarn-connector -s\n"),
                 text.constData());
        // The variable belongs to the whole process; left set, it would lead the dialogs of later
        // cases into this folder as well.
        qunsetenv("XDG_CONFIG_HOME");
    }

    // The first two columns are what is put into the fields, the other four what Apply makes of
    // it: the corrected text in the field and the value in the record. The interval is shown in
    // minutes and held in seconds, so 7 becomes 420.
    void corrections_data()
    {
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("intervalShown");
        QTest::addColumn<quint64>("seconds");
        QTest::addColumn<QString>("limitShown");
        QTest::addColumn<quint64>("callLimit");
        // Values have to be streamed in the order and with the types of the columns above, which
        // QTest checks only while running. The helper lets the rows be written as plain literals
        // and converts them in one place.
        const auto row = [](const char *name, const char *interval, const char *limit, const char *intervalShown,
                            quint64 seconds, const char *limitShown, quint64 callLimit) {
            QTest::newRow(name) << QString::fromLatin1(interval) << QString::fromLatin1(limit)
                                << QString::fromLatin1(intervalShown) << seconds << QString::fromLatin1(limitShown)
                                << callLimit;
        };
        // An empty interval and the ones below five minutes are raised to the minimum: 5 * 60 =
        // 300 seconds.
        row("empty interval", "", "0", "5", 300, "0", 0);
        row("1 minute", "1", "0", "5", 300, "0", 0);
        row("4 minutes", "4", "0", "5", 300, "0", 0);
        row("7 minutes", "7", "0", "7", 420, "0", 0);
        // The largest interval that the field's validator takes, 5000 * 60 = 300000 seconds,
        // passes unchanged.
        row("5000 minutes", "5000", "0", "5000", 300000, "0", 0);
        // One above the maximum is cut to 100000 without a message; the next row shows that the
        // maximum itself is still accepted.
        row("limit above", "5", "100001", "5", 300, "100000", 100000);
        row("limit at most", "5", "100000", "5", 300, "100000", 100000);
        // Text that is not a number counts as 0, again without a message.
        row("limit not a number", "5", "abc", "5", 300, "0", 0);
    }

    void corrections()
    {
        QFETCH(QString, interval);
        QFETCH(QString, limit);
        SettingsWdg w(nullptr);
        Form f(w);
        w.refreshForm();
        f.fillValid();
        // setText() goes past the validator, so the correction tested here is the one Apply makes
        // itself and not the filter on typing.
        f.txtInterval->setText(interval);
        f.txtLimit->setText(limit);
        w.show();
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        QCOMPARE(w.result(), int(QDialog::Accepted));
        // QTEST compares with the column of that name in the current row. The field is checked as
        // well as the record, since the correction must also be shown to the user.
        QTEST(f.txtInterval->text(), "intervalShown");
        QTEST(w.updateInterval(), "seconds");
        QTEST(f.txtLimit->text(), "limitShown");
        QTEST(w.callLimit(), "callLimit");
        QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
        // The file holds minutes although the getter gives seconds: 420 seconds are saved as 7.
        QCOMPARE(ini.value(QStringLiteral("TQC/updateInterval")).toULongLong(), w.updateInterval() / 60);
    }

    void layouts_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<uint>("tvers");
        QTest::addColumn<bool>("tenantShown");
        QTest::addColumn<bool>("privacyShown");
        QTest::addColumn<bool>("exclusionsEnabled");
        QTest::newRow("V3") << "rbV3" << uint(3) << false << true << false;
        QTest::newRow("V4") << "rbV4" << uint(4) << true << false << false;
        QTest::newRow("V4new") << "rbV4new" << uint(41) << true << false << true;
    }

    void layouts()
    {
        QFETCH(QString, button);
        QFETCH(uint, tvers);
        QFETCH(bool, tenantShown);
        QFETCH(bool, privacyShown);
        QFETCH(bool, exclusionsEnabled);
        SettingsWdg w(nullptr);
        Form f(w);
        SettingsData &d = record(w);
        // Starting from V4new makes the click on V3 or V4 a real change, while the V4new row
        // clicks the button that is already checked and must lose nothing by it.
        d.Tvers = V4new;
        d.ttenantDomain = QStringLiteral("tenant");
        // Just two of the three exclusions are set. With all three, the Apply at the end would be
        // refused in the V4new row, where a click leaves the check marks alone.
        d.exclLocal = true;
        d.exclOutcoming = true;
        w.refreshForm();
        w.show();
        QTest::mouseClick(w.findChild<QRadioButton *>(button), Qt::LeftButton);
        // The click reaches the record at once, before Apply; generationClickSurvivesCancel()
        // relies on the same rule.
        QCOMPARE(w.apiVersion(), std::uint32_t(tvers));
        // isVisible() is true only for widgets in a window that is shown, hence the show() above.
        // Cases that look at a dialog before showing it ask isHidden() instead.
        QCOMPARE(f.lblTenantDomain->isVisible(), tenantShown);
        QCOMPARE(f.txtTenantDomain->isVisible(), tenantShown);
        QCOMPARE(f.txtTenantDomain->isEnabled(), tenantShown);
        // A click on V3 does more than hide the tenant: it puts "default" back into the field, and
        // the Apply below then stores that in place of "tenant".
        QCOMPARE(f.txtTenantDomain->text(), tenantShown ? QStringLiteral("tenant") : QStringLiteral("default"));
        QCOMPARE(f.lblPwdPrivacy->isVisible(), privacyShown);
        QCOMPARE(f.txtPwdPrivacy->isVisible(), privacyShown);
        QCOMPARE(f.txtPwdPrivacy->isEnabled(), privacyShown);
        for (QCheckBox *box : {f.chkExclLocal, f.chkExclIncoming, f.chkExclOutcoming})
            QCOMPARE(box->isEnabled(), exclusionsEnabled);
        // V4new leaves the check marks as they are; the others clear them.
        QCOMPARE(f.chkExclLocal->isChecked(), exclusionsEnabled);
        QCOMPARE(f.chkExclOutcoming->isChecked(), exclusionsEnabled);
        QVERIFY(!f.chkExclIncoming->isChecked());

        f.fillValid();
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        QCOMPARE(w.tenantDomain(), tenantShown ? QStringLiteral("tenant") : QStringLiteral("default"));
        QCOMPARE(w.exclLocal(), exclusionsEnabled);
        QCOMPARE(w.exclOutcoming(), exclusionsEnabled);
        QCOMPARE(w.apiVersion(), std::uint32_t(tvers));
    }

    // The form shows the stored generation's layout, V4new for any number
    // other than 3 and 4, and keeps that number until Apply.
    void refreshShowsStoredGeneration_data()
    {
        QTest::addColumn<uint>("stored");
        QTest::addColumn<QString>("checked");
        QTest::addColumn<bool>("exclusionsEnabled");
        QTest::newRow("3") << uint(3) << "rbV3" << false;
        QTest::newRow("4") << uint(4) << "rbV4" << false;
        QTest::newRow("7") << uint(7) << "rbV4new" << true;
    }

    void refreshShowsStoredGeneration()
    {
        QFETCH(uint, stored);
        QFETCH(QString, checked);
        QFETCH(bool, exclusionsEnabled);
        QFile file(QStringLiteral("tqc.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Written before the dialog is built, since its constructor already loads the file and
        // fills the form; this case never calls refreshForm().
        file.write("[TQC]\nTvers=" + QByteArray::number(stored) + "\nexclLocal=1\nexclIncoming=1\nexclOutcoming=1\n");
        file.close();
        SettingsWdg w(nullptr);
        Form f(w);
        QVERIFY(w.findChild<QRadioButton *>(checked)->isChecked());
        QCOMPARE(w.apiVersion(), std::uint32_t(stored));
        QCOMPARE(f.txtTenantDomain->isHidden(), stored == 3);
        QCOMPARE(f.txtPwdPrivacy->isEnabled(), stored == 3);
        for (QCheckBox *box : {f.chkExclLocal, f.chkExclIncoming, f.chkExclOutcoming}) {
            // Showing a stored V3 or V4 only disables the boxes and keeps their marks, unlike a
            // click on the same generation, which clears them as layouts() shows.
            QVERIFY(box->isChecked());
            QCOMPARE(box->isEnabled(), exclusionsEnabled);
        }
        f.fillValid();
        w.show();
        // All three exclusions came from the file, and they block Apply even where the boxes are
        // disabled. value(1) is the box's text and gives an empty string if no box appeared, so
        // the comparison fails in an orderly way.
        QCOMPARE(answerMessageBoxes([&] { f.pbSave->click(); }).value(1),
                 QStringLiteral("Non possono essere escluse tutte le tipologie di chiamata!"));
        QCOMPARE(w.apiVersion(), std::uint32_t(stored));
        // Clearing one of the three is enough for Apply. setChecked() works on a disabled box too,
        // which the rows 3 and 4 need because a user could not click it there.
        f.chkExclIncoming->setChecked(false);
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        QCOMPARE(w.apiVersion(), std::uint32_t(stored == 7 ? V4new : stored)); // Apply stores what the form shows
    }

    // Cancel takes back what was typed but not the choice of generation: the click on V4 went
    // straight into the record, while the address was only in the field and returns to "stored".
    // Neither of them is written to the file.
    void generationClickSurvivesCancel()
    {
        SettingsWdg w(nullptr);
        Form f(w);
        record(w).Tvers = V4new;
        record(w).taddress = QStringLiteral("stored");
        w.refreshForm();
        w.show();
        f.txtTAddress->setText(QStringLiteral("edited"));
        QTest::mouseClick(f.rbV4, Qt::LeftButton);
        QTest::mouseClick(f.pbCancel, Qt::LeftButton);
        QCOMPARE(w.result(), int(QDialog::Rejected));
        QVERIFY(!w.isVisible());
        QCOMPARE(w.apiVersion(), std::uint32_t(V4));
        QCOMPARE(f.txtTAddress->text(), QStringLiteral("stored"));
        QVERIFY(f.rbV4->isChecked());
        QVERIFY(!QFile::exists(QStringLiteral("tqc.ini")));
    }

    // A dialog over a store it is given shows that store's record without changing it (not even the generation
    // the form starts with), hands Apply to it, and leaves it behind when it goes.
    void editsGivenStore()
    {
        // The file has to be there before the store is built, as the checks below find its values
        // without a separate load. 7 is neither 3 nor 4, so the form shows V4new while the store
        // still says 7.
        QFile file(QStringLiteral("tqc.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[TQC]\nTvers=7\nlastCallId=20210305100129\ntaddress=stored\n");
        file.close();
        SettingsStore store;
        QSignalSpy saved(&store, &SettingsStore::saved);
        {
            // The inner scope ends the dialog's life before the store's, so the checks after it
            // run on a store whose dialog is gone.
            SettingsWdg w(&store, nullptr);
            Form f(w);
            QCOMPARE(w.store(), &store);
            QCOMPARE(store.apiVersion(), std::uint32_t(7));
            QVERIFY(f.rbV4new->isChecked());
            QCOMPARE(f.txtLastCallId->text(), QStringLiteral("20210305100129"));
            f.fillValid();
            w.show();
            QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
            QCOMPARE(w.result(), int(QDialog::Accepted));
        }
        // One Apply gives exactly one saved signal; opening, filling and closing the dialog add
        // none.
        QCOMPARE(saved.size(), 1);
        QCOMPARE(store.address(), QStringLiteral("127.0.0.1"));
        // Only Apply turned the stored 7 into V4new. The last call id, which nobody edited, came
        // through unchanged.
        QCOMPARE(store.apiVersion(), std::uint32_t(V4new));
        QCOMPARE(store.lastCallId(), 20210305100129ULL);
        // The store has to go on saving by itself after the dialog's end, as it does for the
        // polls.
        store.saveProgress(20210305100130ULL, 0, QDate(2021, 3, 5), QTime(10, 1, 30));
        QVERIFY(store.lastSaveOk());
    }

    // Secrets the credential store gave only later reach the form; an open form keeps what the user typed, and a
    // secret field only takes the secret while it is empty.
    void reloadedSecretsRefillForm_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("hidden") << false;
        QTest::newRow("shown") << true;
    }

    void reloadedSecretsRefillForm()
    {
        QFETCH(bool, shown);
        SettingsWdg w(nullptr);
        Form f(w);
        record(w).taddress = QStringLiteral("stored");
        w.refreshForm();
        if (shown)
            w.show();
        f.txtTAddress->setText(QStringLiteral("typed"));
        f.txtLastCallId->setText(QStringLiteral("20200101000000"));
        f.txtPwdPrivacy->setText(QStringLiteral("typed privacy"));
        // Plays a credential store that answers late: the secrets are put into the record behind
        // the form's back, and the signal is then sent by hand.
        record(w).pwd = QStringLiteral("from store");
        record(w).pwdPrivacy = QStringLiteral("privacy from store");
        emit w.store()->secretsReloaded();
        QCOMPARE(f.txtPwd->text(), QStringLiteral("from store"));
        // In a hidden dialog nobody is editing, so the whole form is filled again from the record
        // and the typed values go. In a shown one only empty secret fields are filled: the
        // password was empty and takes the secret, the privacy password keeps what was typed.
        QCOMPARE(f.txtPwdPrivacy->text(),
                 shown ? QStringLiteral("typed privacy") : QStringLiteral("privacy from store"));
        QCOMPARE(f.txtTAddress->text(), shown ? QStringLiteral("typed") : QStringLiteral("stored"));
        QCOMPARE(f.txtLastCallId->text(), shown ? QStringLiteral("20200101000000") : QStringLiteral("0"));
    }

    void emptyPrivacyKeepsStored()
    {
        SettingsWdg w(nullptr);
        Form f(w);
        record(w).Tvers = V3;
        record(w).pwdPrivacy = QStringLiteral("kept privacy");
        w.refreshForm();
        QCOMPARE(f.txtPwdPrivacy->text(), QStringLiteral("kept privacy"));
        f.fillValid();
        // An empty privacy password means "leave it as it is", not "remove it": Apply succeeds,
        // the record keeps the old value and the field shows it again. V3 is chosen above because
        // it is the generation that has this field enabled.
        f.txtPwdPrivacy->clear();
        w.show();
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QCOMPARE(w.privacyPassword(), QStringLiteral("kept privacy"));
        QCOMPARE(f.txtPwdPrivacy->text(), QStringLiteral("kept privacy"));
        QCOMPARE(w.password(), QStringLiteral("secret"));
    }

    void enterActivatesCancel()
    {
        SettingsWdg w(nullptr);
        Form f(w);
        record(w).taddress = QStringLiteral("stored");
        w.refreshForm();
        // exec() does not return until the dialog ends, so the typing is queued beforehand and
        // runs inside its event loop.
        QTimer::singleShot(0, &w, [&] {
            f.txtTAddress->setFocus();
            f.txtTAddress->setText(QStringLiteral("edited"));
            // A line edit passes Return on to its dialog, which presses its default button. That
            // is Cancel here, as formProperties() checks, so Return throws the edit away.
            QTest::keyClick(f.txtTAddress, Qt::Key_Return);
        });
        // 42 is neither Accepted nor Rejected, so a dialog ended by this timer fails the
        // comparison below. With the dialog as its context, the timer cannot fire once the dialog
        // is destroyed.
        QTimer::singleShot(5000, &w, [&] { w.done(42); }); // never hang on a failure
        QCOMPARE(w.exec(), int(QDialog::Rejected));
        QCOMPARE(f.txtTAddress->text(), QStringLiteral("stored"));
        QCOMPARE(w.address(), QStringLiteral("stored"));
        QVERIFY(!QFile::exists(QStringLiteral("tqc.ini")));
    }

    // Polls go on while the dialog is open. The position is one record:
    // applied without an edit, the newer one (the polls') stays; with an edit
    // of any of its fields the form's whole position wins, with the time that
    // went with it, so lowering only the last call id asks again from the date
    // and time the form showed.
    void progressWhileOpen_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<quint64>("lastCallId");
        QTest::addColumn<quint64>("reorderCallId");
        QTest::addColumn<QDate>("fromDate");
        QTest::addColumn<QTime>("fromTime");
        // The position the form holds when it is opened. The first row expects the position of the
        // later poll instead, 6 March at 08:00:01.
        const QDate shown(2021, 3, 5);
        const QTime shownTime(10, 1, 29);
        QTest::newRow("nothing edited") << "" << quint64(20210306080000ULL) << quint64(20210101000050ULL)
                                        << QDate(2021, 3, 6) << QTime(8, 0, 1);
        // Only the id was edited, yet the reorder number ends in 001 and not in the poll's 050,
        // and date and time are those of 5 March, 10:01:29. Mixing the edited id with the poll's
        // newer date would skip the calls in between.
        QTest::newRow("last call id edited")
            << "lastCallId" << quint64(20200101000000ULL) << quint64(20210101000001ULL) << shown << shownTime;
        QTest::newRow("date edited") << "fromDate" << quint64(20210305100129ULL) << quint64(20210101000001ULL)
                                     << QDate(2020, 5, 1) << shownTime;
        // Switching the box off counts as an edit of the position, so the form's older id wins
        // over the poll's, with 0 as the reorder number.
        QTest::newRow("reorder switched off")
            << "reorder" << quint64(20210305100129ULL) << quint64(0) << shown << shownTime;
    }

    void progressWhileOpen()
    {
        QFETCH(QString, edit);
        SettingsWdg w(nullptr);
        Form f(w);
        SettingsData &d = record(w);
        // Has to be in the record before refreshForm(), as the form takes its picture of the
        // position from there.
        d.lastCallId = 20210305100129ULL;
        d.reorderCallId = 20210101000001ULL;
        d.fromDate = QDate(2021, 3, 5);
        d.fromTime = QTime(10, 1, 29);
        w.refreshForm();
        f.fillValid();
        if (edit == QLatin1String("lastCallId"))
            f.txtLastCallId->setText(QStringLiteral("20200101000000"));
        else if (edit == QLatin1String("fromDate"))
            f.cdrDateFrom->setDate(QDate(2020, 5, 1));
        else if (edit == QLatin1String("reorder"))
            f.chkReorderFrom->setChecked(false);
        // Stands for a poll that finishes while the form holds the older position. It has to come
        // after the refresh and the edit and before Apply, or there would be no two positions to
        // choose between.
        w.saveProgress(20210306080000ULL, 20210101000050ULL, QDate(2021, 3, 6), QTime(8, 0, 1));
        w.show();
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QTEST(w.lastCallId(), "lastCallId");
        QTEST(w.reorderCallId(), "reorderCallId");
        QTEST(w.fromDate(), "fromDate");
        QTEST(w.fromTime(), "fromTime");
        QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
        // Record, file and field have to agree on the winner, including the case where the poll's
        // id replaced the one shown.
        QCOMPARE(ini.value(QStringLiteral("TQC/lastCallId")).toULongLong(), w.lastCallId());
        QCOMPARE(f.txtLastCallId->text(), QString::number(w.lastCallId()));
    }

    // A stored id longer than the field's fourteen characters shows cut; left
    // as shown it keeps its whole value, also when another field of the
    // position was edited (a cut id would rewind the position).
    void longStoredIdsNeverSavedCut_data()
    {
        QTest::addColumn<bool>("dateEdited");
        QTest::newRow("nothing edited") << false;
        QTest::newRow("date edited") << true;
    }

    void longStoredIdsNeverSavedCut()
    {
        QFETCH(bool, dateEdited);
        SettingsWdg w(nullptr);
        Form f(w);
        SettingsData &d = record(w);
        // The field shows the first fourteen digits, 20210305100129. Saved like that, the position
        // would be about a tenth of the real number.
        d.lastCallId = 202103051001290ULL; // fifteen digits
        d.reorderCallId = 100000000000000ULL;
        d.fromDate = QDate(2021, 3, 5);
        w.refreshForm();
        f.fillValid();
        // Makes sure the id really is cut in the field; otherwise the checks below would prove
        // nothing.
        QCOMPARE(f.txtLastCallId->text().size(), 14);
        if (dateEdited)
            f.cdrDateFrom->setDate(QDate(2021, 3, 1));
        w.show();
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QCOMPARE(w.lastCallId(), 202103051001290ULL);
        QCOMPARE(w.reorderCallId(), 100000000000000ULL);
        QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
        // Read as text, so that the digits in the file are compared one by one and not after a
        // conversion.
        QCOMPARE(ini.value(QStringLiteral("TQC/lastCallId")).toString(), QStringLiteral("202103051001290"));
    }

    // Apply takes the form as shown when no poll moved the position: the
    // reorder number, and the date shown for a null stored date.
    void applyTakesFormValues()
    {
        SettingsWdg w(nullptr);
        Form f(w);
        w.refreshForm();
        f.fillValid();
        // Put past the validator; a last call id that is not a number is stored as 0 without a
        // message, whereas a bad reorder number is refused, as messages() shows.
        f.txtLastCallId->setText(QStringLiteral("abc"));
        f.chkReorderFrom->setChecked(true);
        QVERIFY(f.txtReorderFrom->isEnabled());
        f.txtReorderFrom->setText(QStringLiteral("20210305100129"));
        w.show();
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        QCOMPARE(w.lastCallId(), quint64(0));
        QCOMPARE(w.reorderCallId(), 20210305100129ULL);
        // Nothing had been stored, so the date the form happened to show becomes the stored one.
        // The form has no field for the time, which therefore stays null.
        QCOMPARE(w.fromDate(), QDate(2018, 1, 1));
        QVERIFY(w.fromTime().isNull());
        QCOMPARE(w.txtDir(), QDir::currentPath());
        QCOMPARE(w.username(), QStringLiteral("admin"));
        QCOMPARE(w.address(), QStringLiteral("127.0.0.1"));
        QCOMPARE(w.apiVersion(), std::uint32_t(V4));

        // Apply closed the dialog, so it is shown again for a second round. The reorder field
        // still holds the number from the first.
        w.show();
        f.chkReorderFrom->setChecked(false); // unchecked stores 0 whatever the field holds
        QVERIFY(answerMessageBoxes([&] { f.pbSave->click(); }).isEmpty());
        QCOMPARE(w.reorderCallId(), quint64(0));
    }

    void folderChooser()
    {
        SettingsWdg w(nullptr);
        Form f(w);
        w.refreshForm();
        w.show();
        const QString folder = QDir::currentPath();
        QString title;
        // The click on the browse button blocks while the chooser is open, so the answer is queued
        // first and finds the chooser as the active modal widget. The flag is captured by value
        // because it is a parameter of this call; the title goes out by reference for the check
        // that follows.
        auto answer = [&](bool choose) {
            QTimer::singleShot(50, &w, [&, choose] {
                auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
                QVERIFY(chooser);
                title = chooser->windowTitle();
                QVERIFY(chooser->testOption(QFileDialog::ShowDirsOnly));
                // The path field is empty both times, as the first chooser is cancelled, and both
                // times the chooser starts in the home folder.
                QCOMPARE(chooser->directory(), QDir::home());
                if (choose) {
                    chooser->setDirectory(folder);
                    // accept() is protected in QFileDialog but public in QDialog, so the cast is
                    // what allows the call; being virtual, it still runs the chooser's own
                    // version.
                    static_cast<QDialog *>(chooser)->accept(); // as the chooser's own button does
                } else {
                    chooser->reject();
                }
            });
            f.pbBrowse->click();
        };
        answer(false);
        QCOMPARE(title, QStringLiteral("Open Directory"));
        // A cancelled chooser leaves the path untouched and does not put an odd value in its
        // place.
        QVERIFY(f.txtPath->text().isEmpty());
        answer(true);
        QCOMPARE(f.txtPath->text(), folder);
        QVERIFY(w.txtDir().isEmpty()); // the record changes only on Apply
    }

    void gridPositions_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<int>>("cell"); // row, column, row span, column span
        const QString g = QStringLiteral("gridLayout");
        // Each layout counts rows and columns from its own corner. The table does not name every
        // item: rows 0, 2 and 8 of this grid have no entry, so a change there goes unnoticed here.
        QTest::newRow("label_7") << g << "label_7" << QList<int>{1, 0, 1, 1};
        QTest::newRow("rbV3") << g << "rbV3" << QList<int>{1, 2, 1, 1};
        QTest::newRow("rbV4") << g << "rbV4" << QList<int>{1, 3, 1, 1};
        QTest::newRow("rbV4new") << g << "rbV4new" << QList<int>{1, 4, 1, 1};
        QTest::newRow("label") << g << "label" << QList<int>{3, 0, 1, 2};
        QTest::newRow("txtTAddress") << g << "txtTAddress" << QList<int>{3, 2, 1, 3};
        QTest::newRow("lblTenantDomain") << g << "lblTenantDomain" << QList<int>{4, 0, 1, 1};
        QTest::newRow("txtTenantDomain") << g << "txtTenantDomain" << QList<int>{4, 2, 1, 3};
        QTest::newRow("label_6") << g << "label_6" << QList<int>{5, 0, 1, 1};
        QTest::newRow("txtUsername") << g << "txtUsername" << QList<int>{5, 2, 1, 3};
        QTest::newRow("label_3") << g << "label_3" << QList<int>{6, 0, 1, 1};
        QTest::newRow("txtPwd") << g << "txtPwd" << QList<int>{6, 2, 1, 3};
        QTest::newRow("lblPwdPrivacy") << g << "lblPwdPrivacy" << QList<int>{7, 0, 1, 1};
        QTest::newRow("txtPwdPrivacy") << g << "txtPwdPrivacy" << QList<int>{7, 2, 1, 3};
        QTest::newRow("label_4") << g << "label_4" << QList<int>{9, 0, 1, 1};
        QTest::newRow("txtInterval") << g << "txtInterval" << QList<int>{9, 2, 1, 3};
        QTest::newRow("lblDateFrom") << g << "lblDateFrom" << QList<int>{10, 0, 1, 1};
        QTest::newRow("cdrDateFrom") << g << "cdrDateFrom" << QList<int>{10, 2, 1, 3};
        QTest::newRow("label_8") << g << "label_8" << QList<int>{11, 0, 1, 1};
        QTest::newRow("txtLimit") << g << "txtLimit" << QList<int>{11, 2, 1, 2};
        QTest::newRow("label_2") << g << "label_2" << QList<int>{12, 0, 1, 1};
        QTest::newRow("txtPath") << g << "txtPath" << QList<int>{12, 2, 1, 2};
        QTest::newRow("pbBrowse") << g << "pbBrowse" << QList<int>{12, 4, 1, 1};
        const QString g3 = QStringLiteral("gridLayout_3");
        QTest::newRow("label_5") << g3 << "label_5" << QList<int>{0, 0, 1, 1};
        QTest::newRow("txtLastCallId") << g3 << "txtLastCallId" << QList<int>{0, 1, 1, 1};
        QTest::newRow("chkReorderFrom") << g3 << "chkReorderFrom" << QList<int>{1, 0, 1, 1};
        QTest::newRow("txtReorderFrom") << g3 << "txtReorderFrom" << QList<int>{1, 1, 1, 1};
        const QString g2 = QStringLiteral("gridLayout_2");
        QTest::newRow("groupBox_2") << g2 << "groupBox_2" << QList<int>{0, 0, 1, 2};
        QTest::newRow("groupBox_3") << g2 << "groupBox_3" << QList<int>{1, 0, 1, 2};
        QTest::newRow("groupBox") << g2 << "groupBox" << QList<int>{2, 0, 1, 2};
        // The one entry that is a layout and not a widget; it is why gridPositions() looks at both
        // kinds of item.
        QTest::newRow("horizontalLayout") << g2 << "horizontalLayout" << QList<int>{3, 0, 1, 1};
    }

    void gridPositions()
    {
        QFETCH(QString, layout);
        QFETCH(QString, name);
        QFETCH(QList<int>, cell);
        SettingsWdg w(nullptr);
        auto *grid = w.findChild<QGridLayout *>(layout);
        QVERIFY(grid);
        int index = -1;
        for (int i = 0; i < grid->count(); ++i) {
            QLayoutItem *item = grid->itemAt(i);
            // An item holds a widget, a nested layout or just a spacer; for a spacer both are null
            // and the name check is skipped. The cast gives the two branches a common type, which
            // a widget and a layout pointer do not have by themselves.
            const QObject *object = item->widget() ? static_cast<QObject *>(item->widget()) : item->layout();
            if (object && object->objectName() == name)
                index = i;
        }
        // Has to stand before getItemPosition(), which leaves the four numbers unset for an index
        // that is not in the grid.
        QVERIFY2(index >= 0, qPrintable(name));
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        // The extra parentheses keep the macro from splitting the braces at their commas.
        QCOMPARE((QList<int>{row, column, rowSpan, columnSpan}), cell);
    }

    void formProperties()
    {
        // No refreshForm() and no file here: what is checked is the form as its constructor leaves
        // it, sizes included, before it is shown.
        SettingsWdg w(nullptr);
        Form f(w);
        QCOMPARE(w.objectName(), QStringLiteral("SettingsDlg"));
        QCOMPARE(w.windowTitle(), QStringLiteral("Impostazioni"));
        QCOMPARE(w.size(), QSize(464, 460));
        QCOMPARE(w.minimumSize(), QSize(400, 360));
        QCOMPARE(w.font().family(), QStringLiteral("Calibri"));
        QCOMPARE(w.font().pointSize(), 10);

        auto *box2 = child<QGroupBox>(w, "groupBox_2");
        QCOMPARE(box2->title(), QStringLiteral("Impostazioni TQuarn Connector"));
        QCOMPARE(box2->minimumSize(), QSize(456, 216));
        // The same 216 as the minimum height above, so the group keeps its height when the dialog
        // grows.
        QCOMPARE(box2->maximumHeight(), 216);
        QCOMPARE(box2->alignment(), int(Qt::AlignLeft));
        auto *grid = child<QGridLayout>(w, "gridLayout");
        QCOMPARE(grid->spacing(), 2);
        QCOMPARE(grid->contentsMargins(), QMargins(9, 0, 9, 3));
        QCOMPARE(child<QGroupBox>(w, "groupBox_3")->title(), QStringLiteral("Tipologia Chiamate"));
        QCOMPARE(child<QGroupBox>(w, "groupBox_3")->minimumSize(), QSize(456, 90));
        QCOMPARE(child<QGroupBox>(w, "groupBox")->title(), QStringLiteral("Avanzate (usare con cautela)"));
        QCOMPARE(child<QGroupBox>(w, "groupBox")->font().family(), QStringLiteral("Arial"));

        const QList<QPair<const char *, QString>> labels{
            {"label_7", QStringLiteral("Versione TrelviaBX")},
            {"label", QStringLiteral("Indirizzo IP TrelviaPBX")},
            {"lblTenantDomain", QStringLiteral("Dominio tenant")},
            {"label_6", QStringLiteral("Username")},
            {"label_3", QStringLiteral("Password")},
            {"lblPwdPrivacy", QStringLiteral("Password privacy (opzionale)")},
            {"label_4", QStringLiteral("Intervallo di aggiornamento (minuti)")},
            {"lblDateFrom", QStringLiteral("Chiamate non più vecchie di")},
            {"label_8", QStringLiteral("Massimo numero chiamate restituite")},
            {"label_2", QStringLiteral("Path di salvataggio log")},
            {"label_5", QStringLiteral("Ultimo CallId importato")},
        };
        for (const auto &[name, text] : labels)
            QCOMPARE(child<QLabel>(w, name)->text(), text);
        const QList<QPair<QAbstractButton *, QString>> buttons{
            {f.rbV3, QStringLiteral("V3")},
            {f.rbV4, QStringLiteral("V4")},
            {f.rbV4new, QStringLiteral("V4new")},
            {f.pbBrowse, QStringLiteral("...")},
            {f.chkExclLocal, QStringLiteral("Escludi Locali")},
            {f.chkExclIncoming, QStringLiteral("Escludi Entranti")},
            {f.chkExclOutcoming, QStringLiteral("Escludi Uscenti")},
            {f.chkReorderFrom, QStringLiteral("Riordina CallID da")},
            {f.pbSave, QStringLiteral("Applica")},
            {f.pbCancel, QStringLiteral("Annulla")},
        };
        for (const auto &[button, text] : buttons)
            QCOMPARE(button->text(), text);

        QCOMPARE(f.txtTenantDomain->text(), QStringLiteral("default"));
        QCOMPARE(f.txtPwd->echoMode(), QLineEdit::Password);
        QCOMPARE(f.txtPwdPrivacy->echoMode(), QLineEdit::Password);
        QCOMPARE(f.txtPwd->minimumWidth(), 150);
        QCOMPARE(f.txtPwd->maximumWidth(), 150);
        QVERIFY(!f.txtPwdPrivacy->isEnabled());
        QVERIFY(!f.txtReorderFrom->isEnabled());
        QCOMPARE(f.txtLastCallId->maxLength(), 14);
        QCOMPARE(f.txtReorderFrom->maxLength(), 14);
        QCOMPARE(child<QLabel>(w, "lblPwdPrivacy")->maximumSize(), QSize(180, 20));
        QCOMPARE(f.txtPath->maximumWidth(), 128);
        QCOMPARE(f.txtPath->frameShape(), QFrame::Box);
        QCOMPARE(f.txtPath->frameShadow(), QFrame::Sunken);
        QCOMPARE(f.txtPath->margin(), 1);
        QCOMPARE(f.pbBrowse->maximumWidth(), 20);
        QCOMPARE(f.txtInterval->toolTip(),
                 QStringLiteral("<html><head/><body><p>Intervallo in minuti tra un "
                                "aggiornamento e un altro. Minimo 5 minuti</p></body></html>"));
        QCOMPARE(f.cdrDateFrom->accessibleDescription(), QStringLiteral("Filtro - dalla data"));
        QVERIFY(f.cdrDateFrom->calendarPopup());
        QCOMPARE(f.cdrDateFrom->minimumDate(), QDate(2009, 1, 1));
        // The type is spelled out because the list mixes line edits and a date field, from which
        // no common pointer type can be deduced.
        for (QWidget *helvetica : std::initializer_list<QWidget *>{f.txtTAddress, f.txtPwd, f.txtPwdPrivacy,
                                                                   f.cdrDateFrom, f.txtLastCallId, f.txtReorderFrom}) {
            QCOMPARE(helvetica->font().family(), QStringLiteral("Helvetica"));
            QCOMPARE(helvetica->font().pointSize(), 9);
        }
        QCOMPARE(f.txtPath->font().family(), QStringLiteral("Arial"));
        QCOMPARE(f.txtInterval->font().pointSize(), 9);
        QCOMPARE(f.pbSave->font().family(), QStringLiteral("Calibri"));
        // Cancel is the default button, so a stray Return never saves; enterActivatesCancel()
        // tests the effect.
        QVERIFY(f.pbCancel->isDefault());
        QVERIFY(!f.pbSave->isDefault());

        // Validators: the interval 5..5000, two separate fourteen-digit ones.
        auto *interval = qobject_cast<const QIntValidator *>(f.txtInterval->validator());
        QVERIFY(interval);
        QCOMPARE(interval->bottom(), 5);
        QCOMPARE(interval->top(), 5000);
        // The field is the validator's parent and so deletes it. The two call id fields need
        // separate validators for the same reason: each belongs to its own field.
        QCOMPARE(interval->parent(), f.txtInterval);
        auto *last = qobject_cast<const QRegExpValidator *>(f.txtLastCallId->validator());
        auto *reorder = qobject_cast<const QRegExpValidator *>(f.txtReorderFrom->validator());
        QVERIFY(last && reorder && last != reorder);
        QCOMPARE(last->regExp().pattern(), QStringLiteral("\\d{14}"));
        QCOMPARE(reorder->regExp().pattern(), QStringLiteral("\\d{14}"));
        QCOMPARE(reorder->parent(), f.txtReorderFrom);

        // Tab order, skipping the widgets outside it and the parts of compound ones.
        const QList<QWidget *> tabs{f.rbV3,           f.rbV4,     f.txtTAddress,   f.txtTenantDomain,
                                    f.txtUsername,    f.txtPwd,   f.txtPwdPrivacy, f.txtInterval,
                                    f.cdrDateFrom,    f.pbBrowse, f.txtLastCallId, f.chkReorderFrom,
                                    f.txtReorderFrom, f.pbSave,   f.pbCancel};
        // The list names only some of the tab stops, so the inner loop passes over the rest: after
        // V4 it skips V4new and goes on to the address. The second condition ends the walk after a
        // full round, which then fails the comparison instead of looping forever.
        for (int i = 0; i + 1 < tabs.size(); ++i) {
            QWidget *next = tabs[i]->nextInFocusChain();
            while (!tabs.contains(next) && next != tabs[i])
                next = next->nextInFocusChain();
            QCOMPARE(next, tabs[i + 1]);
        }
    }

    // Typing respects the validators: the field takes digits up to fourteen.
    void validatorsFilterTyping()
    {
        SettingsWdg w(nullptr);
        Form f(w);
        w.show();
        // Text left in the field would use up some of the fourteen places and shift the expected
        // result.
        f.txtLastCallId->clear();
        // Key by key, the validator drops the letter, and then the last two of the sixteen digits,
        // for which there is no room.
        QTest::keyClicks(f.txtLastCallId, QStringLiteral("12a34567890123456"));
        QCOMPARE(f.txtLastCallId->text(), QStringLiteral("12345678901234"));
        f.txtInterval->clear();
        // 5000 is still within the range; a further 1 would make it 50001, above the top, so that
        // key is refused.
        QTest::keyClicks(f.txtInterval, QStringLiteral("50001"));
        QCOMPARE(f.txtInterval->text(), QStringLiteral("5000"));
        f.chkReorderFrom->setChecked(true);
        QVERIFY(f.txtReorderFrom->isEnabled());
        f.chkReorderFrom->setChecked(false);
        QVERIFY(!f.txtReorderFrom->isEnabled());
    }
};

int main(int argc, char **argv)
{
    // Has to come first. When it starts the private session it replaces this process, and main()
    // runs again from the top with the same arguments, where the call returns at once. Anything
    // placed above it would be done twice. If the session cannot be started, it returns with a
    // warning and the tests use the current one.
    PrivateKeyring::enter(argc, argv);
    QApplication app(argc, argv);
    TestSettingsDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settingsdialog.moc"
