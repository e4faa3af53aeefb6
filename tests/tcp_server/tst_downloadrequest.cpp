// What one read of the download server means, without a socket: the cases
// where the bytes themselves decide.
#include "downloadrequest.h"

#include <QtTest>

using Kind = DownloadRequest::Kind;
using Verdict = DownloadRequest::Verdict;

// Registering both enums as metatypes is what lets addColumn and QFETCH carry them through the
// data tables; without it the Kind and Verdict columns would not compile.
Q_DECLARE_METATYPE(DownloadRequest::Kind)
Q_DECLARE_METATYPE(DownloadRequest::Verdict)

class DownloadRequestTest : public QObject
{
    Q_OBJECT

private slots:
    void kindOfRead_data();
    void kindOfRead();
    void range_data();
    void range();
    void result_data();
    void result();
    void bytesToServe_data();
    void bytesToServe();
};

// The rows fix how kind_of decides. An uppercase GET anywhere wins even when POST comes first.
// Matching is case-sensitive, so lower case gives Other. Empty input gives Other. Bytes that are
// not valid UTF-8, including a multi-byte character cut short at the end, give NotText even when a
// keyword is present.
void DownloadRequestTest::kindOfRead_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Kind>("kind");
    QTest::newRow("get") << QByteArray("GET /i/morva.bin HTTP/1.1\r\n") << Kind::Get;
    QTest::newRow("get anywhere, before post") << QByteArray("POST x\r\nX-A: GET\r\n") << Kind::Get;
    QTest::newRow("post") << QByteArray("POST /i/morva.bin HTTP/1.1\r\n") << Kind::Post;
    QTest::newRow("lower case is neither") << QByteArray("get post") << Kind::Other;
    QTest::newRow("empty") << QByteArray() << Kind::Other;
    // A complete three-byte UTF-8 sequence after the path keeps the text valid, so the GET still
    // counts.
    QTest::newRow("UTF-8 text") << QByteArray("GET /\xe6\xb5\x8b") << Kind::Get;
    QTest::newRow("invalid byte") << QByteArray("GET /\xff") << Kind::NotText;
    QTest::newRow("cut multi-byte character") << QByteArray("POST \xe6\xb5") << Kind::NotText;
}

void DownloadRequestTest::kindOfRead()
{
    QFETCH(QByteArray, text);
    QFETCH(Kind, kind);
    QCOMPARE(DownloadRequest::kind_of(text), kind);
}

// get_range_bytes reads numbers after the first "bytes" only. The "first bytes wins" row shows
// that a bare "bytes" in an earlier header fails the parse instead of falling through to the real
// Range line.
void DownloadRequestTest::range_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::newRow("header") << QByteArray("GET / HTTP/1.1\r\nRange: bytes=0-1023\r\n\r\n") << true << qint64(0) << qint64(1023);
    // Here the separator is ':' rather than '=', and blanks and a tab sit around the dash; both
    // numbers are still read.
    QTest::newRow("blanks, any separator") << QByteArray("bytes: 5 -\t9 \n") << true << qint64(5) << qint64(9);
    QTest::newRow("first bytes wins") << QByteArray("X: bytes\r\nRange: bytes=0-1") << false << qint64(0) << qint64(0);
    // Order is not checked here; 9-5 comes back as parsed, and bytes_to_serve later serves nothing
    // for it.
    QTest::newRow("reversed is parsed") << QByteArray("bytes=9-5") << true << qint64(9) << qint64(5);
    QTest::newRow("open") << QByteArray("bytes=0-") << false << qint64(0) << qint64(0);
    QTest::newRow("suffix") << QByteArray("bytes=-5") << false << qint64(0) << qint64(0);
    QTest::newRow("list") << QByteArray("bytes=0-1,3-4") << false << qint64(0) << qint64(0);
    QTest::newRow("sign") << QByteArray("bytes=+1-2") << false << qint64(0) << qint64(0);
    // This end is one above the largest qint64, so the parse fails instead of wrapping.
    QTest::newRow("overflow") << QByteArray("bytes=0-9223372036854775808") << false << qint64(0) << qint64(0);
    QTest::newRow("nothing after bytes") << QByteArray("bytes") << false << qint64(0) << qint64(0);
}

void DownloadRequestTest::range()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, parsed);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    // The start and end are compared only when a range came back, so failing rows need no
    // meaningful numbers.
    const auto range = DownloadRequest::get_range_bytes(text);
    QCOMPARE(bool(range), parsed);
    if (range)
        QCOMPARE(QList<qint64>({range->start, range->end}), QList<qint64>({start, end}));
}

// find_post_json cuts from the first '{' to the first '}' after it. In "x{...}y}" the cut stops at
// the first brace, and "}" before "{" gives an empty cut. With a nested object the cut ends at the
// inner brace, so it is not valid JSON and the verdict is Malformed. read_result maps error 0
// (also 0.0) to Success, 409 to Failure with its code, and other numbers or a string to Silent
// with code 0.
void DownloadRequestTest::result_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("cut");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<int>("code");
    QTest::newRow("success") << QByteArray("POST /\r\n\r\n{\"error\": 0}") << QByteArray("{\"error\": 0}") << Verdict::Success << 0;
    QTest::newRow("success as a fraction") << QByteArray("{\"error\": 0.0}") << QByteArray("{\"error\": 0.0}") << Verdict::Success << 0;
    QTest::newRow("409") << QByteArray("x{\"error\":409}y}") << QByteArray("{\"error\":409}") << Verdict::Failure << 409;
    QTest::newRow("other code") << QByteArray("{\"error\": 500}") << QByteArray("{\"error\": 500}") << Verdict::Silent << 0;
    QTest::newRow("code as text") << QByteArray("{\"error\": \"0\"}") << QByteArray("{\"error\": \"0\"}") << Verdict::Silent << 0;
    QTest::newRow("no brace") << QByteArray("POST / HTTP/1.1\r\n") << QByteArray() << Verdict::Malformed << 0;
    QTest::newRow("wrong order") << QByteArray("} {\"error\": 0") << QByteArray() << Verdict::Malformed << 0;
    QTest::newRow("nested") << QByteArray("{\"a\": {\"b\": 1}, \"error\": 0}") << QByteArray("{\"a\": {\"b\": 1}") << Verdict::Malformed << 0;
}

void DownloadRequestTest::result()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, cut);
    QFETCH(Verdict, verdict);
    QFETCH(int, code);
    QCOMPARE(DownloadRequest::find_post_json(text), cut);
    const DownloadRequest::Result result = DownloadRequest::read_result(text);
    QCOMPARE(result.verdict, verdict);
    QCOMPARE(result.code, code);
}

// The count is min(end, 4095) - start + 1, or 0 for a start past the file or a reversed range. For
// example, 4000-4999 gives 4095 - 4000 + 1 = 96.
void DownloadRequestTest::bytesToServe_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<qint64>("count");
    QTest::newRow("inside") << qint64(0) << qint64(1023) << qint64(1024);
    QTest::newRow("past the end") << qint64(4000) << qint64(4999) << qint64(96);
    QTest::newRow("beyond the file") << qint64(5000) << qint64(6000) << qint64(0);
    QTest::newRow("reversed") << qint64(20) << qint64(10) << qint64(0);
    // An end of the largest qint64 is clamped to the file, giving 4095 - 1 + 1 = 4095, with no
    // overflow from end + 1.
    QTest::newRow("largest end") << qint64(1) << std::numeric_limits<qint64>::max() << qint64(4095);
}

// Against a 4096-byte file.
void DownloadRequestTest::bytesToServe()
{
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(qint64, count);
    QCOMPARE(DownloadRequest::bytes_to_serve({start, end}, 4096), count);
}

// This builds main with a QCoreApplication, since no test here needs a GUI.
QTEST_GUILESS_MAIN(DownloadRequestTest)
#include "tst_downloadrequest.moc"
