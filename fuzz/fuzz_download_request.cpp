// One read of the download server, as any peer may send it: what it means,
// its range and the answer to it, and the result a POST carries.
#include "downloadrequest.h"
#include "fuzzcheck.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The bytes are copied rather than wrapped, so the request text owns its data.
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    const DownloadRequest::Kind kind = DownloadRequest::kind_of(text);
    // Exactly the inputs that are text and contain GET are a GET; a NotText input never counts,
    // whatever bytes it holds.
    require((kind == DownloadRequest::Kind::Get) == (kind != DownloadRequest::Kind::NotText && text.contains("GET")),
            "a GET is any text with GET in it");

    constexpr qint64 fileLength = 4096;
    if (const auto range = DownloadRequest::get_range_bytes(text)) {
        require(text.contains("bytes") && range->start >= 0 && range->end >= 0, "a range of whole numbers");
        const qint64 count = DownloadRequest::bytes_to_serve(*range, fileLength);
        // When end lies below start, only the file length bounds the count; otherwise it is also
        // at most end - start + 1, so 0 to 99 gives at most 100.
        require(count >= 0 && count <= fileLength && (range->end < range->start || count <= range->end - range->start + 1),
                "never more than asked or than the file holds");
        const QByteArray head = DownloadRequest::response_head(*range, count, fileLength);
        // The head must end in the blank line and state the same count in Content-Length.
        require(head.endsWith("\r\n\r\n") && head.contains("Content-Length: " + QByteArray::number(count) + "\r\n"),
                "a whole head that tells the bytes sent");
        require(DownloadRequest::progress_message(range->start, fileLength).startsWith(QLatin1String("get\n\n")),
                "a progress message");
    }

    const QByteArray cut = DownloadRequest::find_post_json(text);
    // An empty cut means no JSON object was found; any other cut must run from brace to brace and
    // appear in the text as it is.
    require(cut.isEmpty() || (cut.startsWith('{') && cut.endsWith('}') && text.contains(cut)),
            "the cut is one brace pair of the text");
    const DownloadRequest::Result result = DownloadRequest::read_result(text);
    // A Failure verdict may carry only the codes 404, 406, 409 or 410.
    require(result.verdict != DownloadRequest::Verdict::Failure || result.code == 404 || result.code == 406
                || result.code == 409 || result.code == 410,
            "only the device's known codes are passed on");
    return 0;
}
