// Any datagram that reaches the probe socket, through the answer decoder
// and the check of who may answer.
#include "fuzzcheck.h"
#include "unicastprobe.h"

#include <arpa/inet.h>

#include <cstdint>

namespace {

sockaddr_in from(const char *ipv4, quint16 port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ipv4, &address.sin_addr);
    return address;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray packet(reinterpret_cast<const char *>(data), int(size));
    const std::optional<UnicastProbe::Reply> reply = UnicastProbe::parseAnswer(packet);
    if (!reply || packet.size() < 2)
        return 0;
    require(!reply->question.isEmpty() && reply->question.endsWith('\0'), "question in wire form");
    for (const char c : reply->question)
        require(c < 'A' || c > 'Z', "question in lower case");

    // Awaited under the question it asks, so that it answers a probe but
    // for its id, which the probe chooses.
    static UnicastProbe probe;
    static qint64 now = 0;
    now += UnicastProbe::answerWindowMs + 1;
    const QByteArray device("\x0a\x4d\x01\x0a", 4);
    const QByteArray sent = probe.prepare(reply->question, QByteArray(12, '\0'), device, now);
    QByteArray answer = packet;
    answer[0] = sent[0];
    answer[1] = sent[1];
    require(!probe.take(answer, from("10.77.1.11", UnicastProbe::mdnsPort), now), "a stranger's answer ignored");
    const std::optional<UnicastProbe::Answer> taken = probe.take(answer, from("10.77.1.10", UnicastProbe::mdnsPort), now);
    // A name compressed into the header reads the id's bytes: the answer is
    // judged as it reads under the probe's id.
    const std::optional<UnicastProbe::Reply> underId = UnicastProbe::parseAnswer(answer);
    if (!underId || underId->question != reply->question) {
        require(!taken, "an answer to another question ignored");
        return 0;
    }
    require(taken && taken->key == reply->question && taken->txtRdata == underId->txtRdata, "the device's answer taken");
    require(!probe.take(answer, from("10.77.1.10", UnicastProbe::mdnsPort), now), "an answer taken once");
    return 0;
}
