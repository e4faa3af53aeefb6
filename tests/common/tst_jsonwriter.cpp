#include "jsonwriter.h"

#include <QtTest>

using nlohmann::ordered_json;

class JsonWriterTest : public QObject
{
    Q_OBJECT

private slots:
    void writesTheOneForm_data();
    void writesTheOneForm();
    void malformedUtf8StaysAscii_data();
    void malformedUtf8StaysAscii();
    void floatsReadBackTheSame_data();
    void floatsReadBackTheSame();
};

// Input as JSON text (UTF-8, parsed order-keeping), output byte for byte.
void JsonWriterTest::writesTheOneForm_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("command body") << QByteArray(R"({"deviceid":"a1b2c3d4e5","data":{"switch":"on"}})")
                                  << QByteArray(R"({"deviceid": "a1b2c3d4e5", "data": {"switch": "on"}})");
    QTest::newRow("empty object kept") << QByteArray(R"({"deviceid":"x","data":{}})")
                                       << QByteArray(R"({"deviceid": "x", "data": {}})");
    QTest::newRow("member order kept") << QByteArray(R"({"zeta":1,"alpha":{"y":2,"b":3},"mid":[]})")
                                       << QByteArray(R"({"zeta": 1, "alpha": {"y": 2, "b": 3}, "mid": []})");
    QTest::newRow("arrays and literals") << QByteArray(R"([true,false,null,[1,[]],{"a":[{}]}])")
                                         << QByteArray(R"([true, false, null, [1, []], {"a": [{}]}])");
    QTest::newRow("short escapes, slash plain")
        << QByteArray(R"("q\" b\\ s/ \b\f\n\r\t")") << QByteArray(R"("q\" b\\ s/ \b\f\n\r\t")");
    QTest::newRow("other controls and DEL") << QByteArray(R"("\u0000\u0001\u001f\u007f")")
                                            << QByteArray(R"("\u0000\u0001\u001f\u007f")");
    QTest::newRow("non-ASCII, lower-case hex") << QByteArray("\"caf\xc3\xa9 \xe4\xb8\xad \xef\xbf\xbf\"")
                                               << QByteArray(R"("caf\u00e9 \u4e2d \uffff")");
    QTest::newRow("emoji as surrogate pair") << QByteArray("{\"ssid\":\"\xf0\x9f\x98\x80!\"}")
                                             << QByteArray(R"({"ssid": "\ud83d\ude00!"})");
    QTest::newRow("highest code point") << QByteArray("\"\xf4\x8f\xbf\xbf\"") << QByteArray(R"("\udbff\udfff")");
    QTest::newRow("non-ASCII member name") << QByteArray("{\"\xc3\xa9\":0}") << QByteArray(R"({"\u00e9": 0})");
    // Integers are written exactly as stored, including the unsigned 64-bit maximum and the signed
    // 64-bit minimum.
    QTest::newRow("whole numbers plain")
        << QByteArray("[0,-5,3599500,18446744073709551615,-9223372036854775808]")
        << QByteArray("[0, -5, 3599500, 18446744073709551615, -9223372036854775808]");
    // 1.0 keeps its ".0" and -0.0 its sign, so both still read as floats. Exponents carry a sign
    // and at least two digits, as in 1e-07 and 1e+16. A 30-digit input parses to the nearest
    // double and comes back as its 16 significant digits.
    QTest::newRow("floats shortest")
        << QByteArray("[1.5,0.1,1.0,-0.0,1e100,1e-7,1e16,123456.789,0.30000000000000004,0.333333333333333314829616256247]")
        << QByteArray("[1.5, 0.1, 1.0, -0.0, 1e+100, 1e-07, 1e+16, 123456.789, 0.30000000000000004, 0.3333333333333333]");
}

void JsonWriterTest::writesTheOneForm()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, written);
    const std::string out = writeJson(ordered_json::parse(input.toStdString()));
    QCOMPARE(QByteArray::fromStdString(out), written);
}

// Texts from Qt are valid UTF-8, but nothing may make the output non-ASCII.
void JsonWriterTest::malformedUtf8StaysAscii_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("written");
    // In each of these rows, every byte of the bad or cut sequence becomes one U+FFFD. So the
    // two-byte overlong form gives two replacement characters and the three-byte encoded surrogate
    // gives three.
    QTest::newRow("stray byte") << QByteArray("a\xff" "b") << QByteArray(R"("a\ufffdb")");
    QTest::newRow("cut sequence") << QByteArray("\xe4\xb8") << QByteArray(R"("\ufffd\ufffd")");
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray(R"("\ufffd\ufffd")");
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << QByteArray(R"("\ufffd\ufffd\ufffd")");
}

void JsonWriterTest::malformedUtf8StaysAscii()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, written);
    // The raw bytes go in as a string value rather than as JSON text, so the parser's own UTF-8
    // check does not refuse them first.
    QCOMPARE(QByteArray::fromStdString(writeJson(ordered_json(text.toStdString()))), written);
}

void JsonWriterTest::floatsReadBackTheSame_data()
{
    QTest::addColumn<double>("value");
    // The rows include the extremes: 5e-324 is the smallest subnormal double and
    // 1.7976931348623157e308 the largest finite one. Each must parse back to exactly the same
    // value.
    QTest::newRow("third") << 1.0 / 3.0;
    QTest::newRow("tiny") << 5e-324;
    QTest::newRow("huge") << 1.7976931348623157e308;
    QTest::newRow("rssi-like") << -67.25;
}

void JsonWriterTest::floatsReadBackTheSame()
{
    QFETCH(double, value);
    const std::string out = writeJson(ordered_json(value));
    QCOMPARE(ordered_json::parse(out).get<double>(), value);
}

QTEST_GUILESS_MAIN(JsonWriterTest)
#include "tst_jsonwriter.moc"
