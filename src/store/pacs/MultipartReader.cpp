#include "store/pacs/MultipartReader.h"

#include "store/pacs/PacsServer.h"

namespace tavorin {

namespace {

constexpr qsizetype kMaxHeaderBlock = 16 * 1024;
constexpr qsizetype kMaxPadding = 1024;

} // namespace

MultipartReader::MultipartReader(QByteArray boundary) : m_delimiter("\r\n--" + boundary) {
    // The first delimiter may open the body without a line break before it.
    m_buffer = "\r\n";
}

QByteArray MultipartReader::mediaType(const QByteArray &contentType) {
    return contentType.split(';').first().trimmed().toLower();
}

QByteArray MultipartReader::boundaryOf(const QByteArray &contentType) {
    // Parameters after the media type; a quoted value may hold ";" and "\"-escaped characters.
    qsizetype i = contentType.indexOf(';');
    while (i >= 0 && i < contentType.size()) {
        ++i; // past ';'
        const qsizetype eq = contentType.indexOf('=', i);
        if (eq < 0)
            return {};
        const QByteArray name = contentType.mid(i, eq - i).trimmed().toLower();
        QByteArray value;
        i = eq + 1;
        while (i < contentType.size() && contentType[i] == ' ')
            ++i;
        if (i < contentType.size() && contentType[i] == '"') {
            for (++i; i < contentType.size() && contentType[i] != '"'; ++i) {
                if (contentType[i] == '\\' && i + 1 < contentType.size())
                    ++i;
                value += contentType[i];
            }
            i = contentType.indexOf(';', i);
        } else {
            const qsizetype next = contentType.indexOf(';', i);
            value = contentType.mid(i, next < 0 ? -1 : next - i).trimmed();
            i = next;
        }
        // RFC 2046: 1 to 70 characters.
        if (name == "boundary")
            return value.size() <= 70 ? value : QByteArray();
    }
    return {};
}

void MultipartReader::feed(QByteArrayView bytes) {
    if (m_state == State::Done || bytes.isEmpty())
        return; // the epilogue is ignored
    m_buffer.append(bytes.data(), bytes.size());
    step();
}

void MultipartReader::step() {
    for (;;) {
        switch (m_state) {
        case State::Preamble: {
            const qsizetype at = m_buffer.indexOf(m_delimiter);
            if (at < 0) {
                // Keep only what may still begin a delimiter.
                const qsizetype keep = m_delimiter.size() - 1;
                if (m_buffer.size() > keep)
                    m_buffer.remove(0, m_buffer.size() - keep);
                return;
            }
            m_buffer.remove(0, at + m_delimiter.size());
            m_state = State::AfterBoundary;
            break;
        }
        case State::AfterBoundary: {
            if (m_buffer.size() < 2)
                return;
            if (m_buffer.startsWith("--")) {
                m_state = State::Done;
                m_buffer.clear();
                return;
            }
            const qsizetype eol = m_buffer.indexOf("\r\n");
            if (eol < 0) {
                if (m_buffer.size() > kMaxPadding)
                    throw PacsError(QStringLiteral("the multipart body has a damaged boundary line"));
                return;
            }
            m_buffer.remove(0, eol + 2);
            m_state = State::Headers;
            break;
        }
        case State::Headers: {
            qsizetype end;
            if (m_buffer.startsWith("\r\n"))
                end = 0; // a part without headers
            else if ((end = m_buffer.indexOf("\r\n\r\n")) >= 0)
                end += 2;
            else {
                if (m_buffer.size() > kMaxHeaderBlock)
                    throw PacsError(QStringLiteral("part %1 of the multipart body has a header block over 16 KiB").arg(m_parts + 1));
                return;
            }
            if (end > kMaxHeaderBlock)
                throw PacsError(QStringLiteral("part %1 of the multipart body has a header block over 16 KiB").arg(m_parts + 1));
            Headers headers;
            for (const QByteArray &line : m_buffer.left(end).split('\n')) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0)
                    headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
            }
            m_buffer.remove(0, end + 2);
            ++m_parts;
            m_state = State::Body;
            if (onPartBegin)
                onPartBegin(headers);
            break;
        }
        case State::Body: {
            const qsizetype at = m_buffer.indexOf(m_delimiter);
            if (at < 0) {
                const qsizetype safe = m_buffer.size() - (m_delimiter.size() - 1);
                if (safe > 0) {
                    if (onPartData)
                        onPartData(QByteArrayView(m_buffer.constData(), safe));
                    m_buffer.remove(0, safe);
                }
                return;
            }
            if (at > 0 && onPartData)
                onPartData(QByteArrayView(m_buffer.constData(), at));
            m_buffer.remove(0, at + m_delimiter.size());
            m_state = State::AfterBoundary;
            if (onPartEnd)
                onPartEnd();
            break;
        }
        case State::Done:
            return;
        }
    }
}

void MultipartReader::finish() {
    if (m_state != State::Done)
        throw PacsError(QStringLiteral("the multipart body ends before its closing boundary (after %1 parts)").arg(m_parts));
}

} // namespace tavorin
