#include "mainwindowprobe.h"

#include <QtTest>

class TestReconfiguration : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_MAIN(TestReconfiguration)
#include "test_reconfiguration.moc"
