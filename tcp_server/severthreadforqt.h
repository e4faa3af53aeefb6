#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QThread>

#include <memory>
#include <optional>

// The firmware download server: a minimal HTTP/1.1 responder that hands the
// working copy `morva.bin` to the device being flashed, one byte range per
// request, and takes the device's result POST. Every event reaches the
// interface thread as one text on `ota_state_Thread`:
//   "get\n\n<progress>", "post\n\n<code>", "ERR\n\n0".
class SeverThreadForQT : public QThread
{
    Q_OBJECT

public:
    // Binds server_ip:server_port (not listening yet) and takes the length
    // of `morva.bin`. Only `peer_ip`, the device being flashed, is served:
    // a connection from any other address is closed unread. Gives nothing,
    // and the reason in `why`, when the server cannot be set up.
    static std::unique_ptr<SeverThreadForQT> create(const QString &server_ip, int server_port,
                                                    const QString &peer_ip, QString *why);
    ~SeverThreadForQT() override;

signals:
    void ota_state_Thread(const QString &text);

protected:
    void run() override;

private:
    struct Range
    {
        qint64 start;
        qint64 end;
    };
    enum class Outcome { Continue, Failed, Finished };

    SeverThreadForQT(int sockfd, const QHostAddress &peer, qint64 bin_len);

    static std::optional<qint64> count_bin_len();
    bool acceptDevice();
    bool serveConnection();
    Outcome handle(const QByteArray &text);
    void closeConnection();

    bool do_GET(const QByteArray &text);
    static std::optional<Range> get_range_bytes(const QByteArray &text);
    void ckeck_finsh(qint64 end);
    bool my_send_head(const QByteArray &head, bool bodyFollows);
    bool sendAll(const QByteArray &bytes, int flags);
    Outcome do_POST(const QByteArray &text);
    static QByteArray find_post_json(const QByteArray &text);
    double updata_get_rata(qint64 start) const;
    // Plain decimal, the shortest text that reads back as the same double,
    // at least one digit after the point.
    static QString progressText(double value);

    int sockfd = -1;
    int connfd = -1;
    QHostAddress peer;
    qint64 bin_len = 0;
    std::optional<bool> send_over_flg;
};
