#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

#include <functional>

namespace tavorin {

// Reads a multipart body as it arrives, in pieces of any size, and hands each part's headers
// and bytes on at once: it holds no more than a boundary's length of a part plus one header
// block. Throws PacsError for a header block over 16 KiB or a body that ends before its closing
// boundary (finish()). Not thread-safe; one body per reader.
class MultipartReader {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>; // names lower-cased, values trimmed

    explicit MultipartReader(QByteArray boundary);

    std::function<void(const Headers &)> onPartBegin;
    std::function<void(QByteArrayView)> onPartData;
    std::function<void()> onPartEnd;

    void feed(QByteArrayView bytes);
    // The body is over: throws unless the closing boundary was seen.
    void finish();
    qint64 partsSeen() const { return m_parts; }

    // The boundary parameter of a multipart Content-Type, quoted or not; empty when there is none.
    static QByteArray boundaryOf(const QByteArray &contentType);
    // The media type of a Content-Type, lower-cased, without parameters.
    static QByteArray mediaType(const QByteArray &contentType);

private:
    enum class State { Preamble, AfterBoundary, Headers, Body, Done };
    void step();

    QByteArray m_delimiter; // CRLF "--" boundary
    QByteArray m_buffer;
    State m_state = State::Preamble;
    qint64 m_parts = 0;
};

} // namespace tavorin
