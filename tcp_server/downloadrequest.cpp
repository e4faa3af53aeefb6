/*
 * Interprets raw bytes from the download server without a socket. kind_of() sorts a read as GET,
 * POST, other or not UTF-8. get_range_bytes() pulls the asked range out of a GET. read_result()
 * reads the error code from the JSON that find_post_json() cuts out of a POST. bytes_to_serve(),
 * response_head() and progress_message() build the answer to a range.
 */
#include "downloadrequest.h"

#include <QList>
#include <QTextCodec>

#include <nlohmann/json.hpp>

#include <charconv>

namespace {

bool isUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    // MIB 106 is UTF-8; remainingChars catches a multi-byte sequence cut off at the end.
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// A whole decimal number with blanks around it; nothing else (no sign).
std::optional<qint64> wholeNumber(const QByteArray &piece)
{
    const QByteArray digits = piece.trimmed();
    qint64 value = 0;
    const char *end = digits.constData() + digits.size();
    const auto [stop, error] = std::from_chars(digits.constData(), end, value);
    // from_chars accepts a leading minus for a signed type, so it is refused here. An overflow,
    // stray characters or an empty piece also give nothing.
    if (digits.isEmpty() || digits.front() == '-' || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace

DownloadRequest::Kind DownloadRequest::kind_of(const QByteArray &text)
{
    if (!isUtf8(text))
        return Kind::NotText;
    if (text.contains("GET"))
        return Kind::Get;
    return text.contains("POST") ? Kind::Post : Kind::Other;
}

std::optional<DownloadRequest::Range> DownloadRequest::get_range_bytes(const QByteArray &text)
{
    const int found = text.indexOf("bytes");
    if (found < 0)
        return std::nullopt;
    // Skip "bytes" and the one character after it (normally "=").
    const int from = qMin(found + 6, text.size());
    int to = from;
    while (to < text.size() && text[to] != '\r' && text[to] != '\n')
        ++to;
    // "bytes=100-199" gives the pieces "100" and "199", so Range{100, 199}. "100-" and "-199" have
    // an empty piece and give nothing, and "1-2-3" splits into three pieces.
    const QList<QByteArray> pieces = text.mid(from, to - from).split('-');
    if (pieces.size() != 2)
        return std::nullopt;
    const std::optional<qint64> start = wholeNumber(pieces[0]);
    const std::optional<qint64> end = wholeNumber(pieces[1]);
    if (!start || !end)
        return std::nullopt;
    return Range{*start, *end};
}

// The cut ends at the first "}": a nested object does not survive it.
QByteArray DownloadRequest::find_post_json(const QByteArray &text)
{
    const int open = text.indexOf('{');
    const int close = text.indexOf('}');
    if (open < 0 || close < 0)
        return QByteArray();
    // When "}" comes before "{", the length is clamped to zero and the result is empty.
    return text.mid(open, qMax(0, close - open + 1));
}

DownloadRequest::Result DownloadRequest::read_result(const QByteArray &text)
{
    const nlohmann::json result = nlohmann::json::parse(find_post_json(text).toStdString(), nullptr, false);
    if (!result.is_object())
        return {Verdict::Malformed, 0};
    const auto error = result.find("error");
    if (error == result.end() || !error->is_number())
        return {Verdict::Silent, 0};
    // Read as a double, so 404.0 counts as 404 while 404.5 is Silent.
    const double code = error->get<double>();
    if (code == 0)
        return {Verdict::Success, 0};
    for (const int known : {404, 406, 409, 410}) {
        if (code == known)
            return {Verdict::Failure, known};
    }
    return {Verdict::Silent, 0};
}

// Never more than the file holds after the start, whatever was asked; a
// reversed range gets nothing.
qint64 DownloadRequest::bytes_to_serve(const Range &range, qint64 fileLength)
{
    if (range.end < range.start)
        return 0;
    const qint64 available = qMax<qint64>(0, fileLength - range.start);
    // For a file of 100 bytes, 10-19 gives 10 bytes and 90-199 gives the 10 left after 90. Any
    // start past the end gives 0.
    return range.end - range.start < available ? range.end - range.start + 1 : available;
}

QByteArray DownloadRequest::response_head(const Range &range, qint64 count, qint64 bin_len)
{
    return "HTTP/1.1 206 Partial Content\r\n"
           "Content-type: application/octet-stream\r\n"
           "Content-Length: " + QByteArray::number(count) + "\r\n"
           "Content-Range: bytes=" + QByteArray::number(range.start) + '-' + QByteArray::number(range.end) + '/'
        + QByteArray::number(bin_len) + "\r\n"
           "\r\n";
}

QString DownloadRequest::progress_message(qint64 start, qint64 bin_len)
{
    // For a start of 50 in 200 bytes the value is 25 + 1 = 26, written as 26.0.
    return QStringLiteral("get\n\n") + progressText(double(start) / double(bin_len) * 100 + 1);
}

QString DownloadRequest::progressText(double value)
{
    char text[400];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    QString written = QString::fromLatin1(text, error == std::errc() ? int(end - text) : 0);
    // The shortest fixed form of a whole number has no point, so 26 becomes 26.0.
    if (!written.contains(QLatin1Char('.')))
        written += QStringLiteral(".0");
    return written;
}
