// The pre-filter that drops announcements without decoding them: a packet
// is let through exactly when it names a wanted instance or host, whatever
// the letter case and however the name is compressed.
#include "announcementlistener.h"
#include "ownerlabels.h"

#include <QtTest>

namespace {

const QByteArray instance = QByteArray("\x12norvexa_0123456789\x08_norvexa\x04_tcp\x05local\x00", 38);
const QByteArray host = QByteArray("\x0ftesk-0123456789\x05local\x00", 23);
const QByteArray header = QByteArray("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12);
// Type TXT, class IN, TTL 4500, then one string "a=1".
const QByteArray txtTail = QByteArray("\x00\x10\x00\x01\x00\x00\x11\x94\x00\x04\x03\x61\x3d\x31", 14);

} // namespace

class OwnerLabelsTest : public QObject
{
    Q_OBJECT

private slots:
    void namedIn_data();
    void namedIn();
    void removedNameIsNoLongerWanted();
};

void OwnerLabelsTest::namedIn_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("named");

    // A PTR record whose data is the instance, then its TXT record with the
    // owner name as a pointer to that data (offset 12 + 21 + 10 = 43).
    const QByteArray ptrOwner("\x08_norvexa\x04_tcp\x05local\x00", 21);
    const QByteArray compressed = header + ptrOwner + QByteArray("\x00\x0c\x00\x01\x00\x00\x11\x94\x00\x26", 10)
                                  + instance + QByteArray("\xc0\x2b", 2) + txtTail;
    QByteArray upper = instance;
    upper.replace("norvexa_0123456789", "NORVEXA_0123456789");

    QTest::newRow("instance written out") << header + instance + txtTail << true;
    QTest::newRow("instance as a pointer") << compressed << true;
    QTest::newRow("other letter case") << header + upper + txtTail << true;
    QTest::newRow("host's A record")
            << header + host + QByteArray("\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\x0a\x4d\x01\x0a", 14) << true;
    QTest::newRow("another instance") << header + QByteArray(instance).replace("0123", "9999") + txtTail << false;
    QTest::newRow("inside a longer label")
            << header + QByteArray("\x13xnorvexa_0123456789\x00", 21) + txtTail << false;
    QTest::newRow("cut short") << (header + instance).left(25) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void OwnerLabelsTest::namedIn()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, named);
    OwnerLabels wanted;
    wanted.add(*AnnouncementListener::key("norvexa_0123456789._norvexa._tcp.local."));
    wanted.add(*AnnouncementListener::key("tesk-0123456789.local."));
    QCOMPARE(wanted.namedIn(packet), named);
}

// A host name added twice, for two instances, is wanted until both went.
void OwnerLabelsTest::removedNameIsNoLongerWanted()
{
    const QByteArray packet = header + instance + txtTail;
    OwnerLabels wanted;
    wanted.add(instance);
    wanted.add(instance);
    wanted.remove(instance);
    QVERIFY(wanted.namedIn(packet));
    wanted.remove(instance);
    QVERIFY(!wanted.namedIn(packet));
}

QTEST_MAIN(OwnerLabelsTest)
#include "tst_ownerlabels.moc"
