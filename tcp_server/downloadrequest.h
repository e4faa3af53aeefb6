#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What one read of the download server means and how it is answered, with
// no socket in sight, so that any bytes at all can be fed to it. Each read
// is one request: nothing is assembled across reads.
class DownloadRequest
{
public:
    enum class Kind {
        Get,      // contains "GET" (this test comes first)
        Post,     // contains "POST" and not "GET"
        Other,    // neither: ignored
        NotText,  // not valid UTF-8: a serving failure
    };
    // Both ends inclusive, as asked; not clipped to the file.
    struct Range
    {
        qint64 start = 0;
        qint64 end = 0;
    };
    // What a result POST says.
    enum class Verdict {
        Malformed,  // the cut text is not a JSON object: a serving failure
        Silent,     // no `error`, or a code nobody is told of
        Success,    // `error` 0
        Failure,    // `error` 404, 406, 409 or 410, in `code`
    };
    struct Result
    {
        Verdict verdict = Verdict::Silent;
        int code = 0;
    };

    static Kind kind_of(const QByteArray &text);
    // The single closed range after the first "bytes" and one more
    // character, up to the end of that line; nothing for any other form.
    static std::optional<Range> get_range_bytes(const QByteArray &text);
    // From the first "{" to the first "}", both included; empty when either
    // is missing or they stand the wrong way round.
    static QByteArray find_post_json(const QByteArray &text);
    static Result read_result(const QByteArray &text);

    // How many bytes of a file of `fileLength` bytes answer `range`.
    static qint64 bytes_to_serve(const Range &range, qint64 fileLength);
    static QByteArray response_head(const Range &range, qint64 count, qint64 bin_len);
    // "get\n\n" and the progress of a range that starts at `start`.
    static QString progress_message(qint64 start, qint64 bin_len);
    // Plain decimal, the shortest text that reads back as the same double,
    // at least one digit after the point.
    static QString progressText(double value);
};
