#include "store/pacs/DimseClient.h"

#include "app/Log.h"
#include "store/pacs/PacsRetrieval.h"

#include <QCoroFuture>
#include <QHostInfo>
#include <QLocale>
#include <QNetworkInterface>
#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/scp.h>
#include <dcmtk/dcmnet/scu.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

namespace tavorin {

namespace {

constexpr Sint32 kConnectSeconds = 10;
constexpr Uint32 kAcseSeconds = 10;
constexpr Uint32 kDimseSeconds = 30;

const char *const kUncompressed[] = {UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};
const char *const kCompressed[] = {
    UID_JPEGProcess14SV1TransferSyntax, UID_JPEGProcess1TransferSyntax,     UID_JPEGProcess2_4TransferSyntax,
    UID_JPEGLSLosslessTransferSyntax,   UID_JPEGLSLossyTransferSyntax,      UID_JPEG2000LosslessOnlyTransferSyntax,
    UID_JPEG2000TransferSyntax,         UID_RLELosslessTransferSyntax,      UID_DeflatedExplicitVRLittleEndianTransferSyntax,
    UID_BigEndianExplicitTransferSyntax};

// The storage classes a C-GET offers to receive. An association holds at most 128 contexts;
// each class gets three (each uncompressed syntax alone, the compressed ones together), so a
// file travels in its own syntax wherever possible and arrives as the server keeps it.
const char *const kGetStorageClasses[] = {
    UID_CTImageStorage, UID_EnhancedCTImageStorage, UID_MRImageStorage, UID_EnhancedMRImageStorage,
    UID_PositronEmissionTomographyImageStorage, UID_EnhancedPETImageStorage, UID_NuclearMedicineImageStorage,
    UID_UltrasoundImageStorage, UID_UltrasoundMultiframeImageStorage, UID_SecondaryCaptureImageStorage,
    UID_MultiframeSingleBitSecondaryCaptureImageStorage, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage,
    UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, UID_MultiframeTrueColorSecondaryCaptureImageStorage,
    UID_ComputedRadiographyImageStorage, UID_DigitalXRayImageStorageForPresentation,
    UID_DigitalXRayImageStorageForProcessing, UID_DigitalMammographyXRayImageStorageForPresentation,
    UID_DigitalIntraOralXRayImageStorageForPresentation, UID_BreastTomosynthesisImageStorage,
    UID_XRayAngiographicImageStorage, UID_XRayRadiofluoroscopicImageStorage, UID_EnhancedXAImageStorage,
    UID_XRay3DAngiographicImageStorage, UID_RTImageStorage, UID_RTDoseStorage, UID_RTStructureSetStorage,
    UID_RTPlanStorage, UID_SegmentationStorage, UID_BasicTextSRStorage, UID_EnhancedSRStorage,
    UID_ComprehensiveSRStorage, UID_Comprehensive3DSRStorage, UID_KeyObjectSelectionDocumentStorage,
    UID_GrayscaleSoftcopyPresentationStateStorage, UID_EncapsulatedPDFStorage, UID_VLPhotographicImageStorage,
    UID_VLEndoscopicImageStorage, UID_RawDataStorage, UID_SpatialRegistrationStorage, UID_ParametricMapStorage};
static_assert(std::size(kGetStorageClasses) * 3 + 1 <= 128);

// Of one of the lists above, or of a braced list (which the default argument takes).
template <typename Uids = std::initializer_list<const char *>>
OFList<OFString> syntaxes(const Uids &uids) {
    OFList<OFString> list;
    for (const char *uid : uids)
        list.push_back(uid);
    return list;
}

void setUpDcmtk() {
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
        // DCMTK reads this at each connection. With Nagle's algorithm on, every small C-STORE
        // response waits for a delayed acknowledgement: 40 ms per received file.
        if (!qEnvironmentVariableIsSet("TCP_NODELAY"))
            qputenv("TCP_NODELAY", "1");
    });
}

// A peer's UID as we may show it: digits and dots, at most 64.
QString shownUid(const char *uid) {
    QString shown;
    for (const char *c = uid; c && *c && shown.size() < 64; ++c)
        if ((*c >= '0' && *c <= '9') || *c == '.')
            shown += QLatin1Char(*c);
    return shown.isEmpty() ? QStringLiteral("(no UID)") : shown;
}

QString text(const OFCondition &cond) { return QString::fromLocal8Bit(cond.text()); }

// The text of one C-FIND answer, read in the answer's own character set. Without one it is
// ASCII, read as Latin-1 as such servers mostly mean it; so is text that does not convert.
class AnswerText {
public:
    explicit AnswerText(DcmDataset *answer) : m_answer(answer) {
        OFString charset;
        if (answer->findAndGetOFStringArray(DCM_SpecificCharacterSet, charset).bad() || charset.empty())
            return;
        m_utf8 = charset == "ISO_IR 192";
        if (m_utf8)
            return;
        m_converted = std::make_unique<DcmDataset>(*answer);
        if (m_converted->convertToUTF8().good()) {
            m_answer = m_converted.get();
            m_utf8 = true;
        }
    }

    QString operator()(const DcmTagKey &tag) const {
        OFString value;
        if (m_answer->findAndGetOFStringArray(tag, value).bad())
            return {};
        const qsizetype size = qMin<qsizetype>(value.size(), 1024);
        return (m_utf8 ? QString::fromUtf8(value.c_str(), size) : QString::fromLatin1(value.c_str(), size)).trimmed();
    }

private:
    DcmDataset *m_answer;
    std::unique_ptr<DcmDataset> m_converted;
    bool m_utf8 = false;
};

// Everything a worker hands back to the UI thread goes through here: `into` may already be
// gone when the call arrives (then it is dropped).
struct Sink {
    QPointer<PacsRetrieval> into;
    PacsRetrieval *raw = nullptr; // for the worker's calls, valid while the retrieve awaits the worker
    QString server;

    void arrived(const QString &file, const QString &name) const {
        QMetaObject::invokeMethod(raw, [target = into, file, name] { if (target) target->fileArrived(file, name); }, Qt::QueuedConnection);
    }
    void expected(qint64 total) const {
        QMetaObject::invokeMethod(raw, [target = into, total] { if (target) target->setExpected(total); }, Qt::QueuedConnection);
    }

    // One C-STORE from the peer, for C-GET and C-MOVE alike: waits while the store is behind (so
    // a study does not sit on disk twice), lets `write` put the file in a temporary file of ours,
    // then hands it over, or gives the temporary file back when it did not arrive whole. A cancel
    // answers as an illegal association, which ends the transfer at this file boundary.
    template <typename Write>
    OFCondition receive(const char *sopInstanceUid, Write &&write) const {
        if (!raw->waitForRoom())
            return DIMSE_ILLEGALASSOCIATION;
        QString path;
        try {
            path = raw->tempPath();
        } catch (const Error &e) {
            qCWarning(lcStore).noquote() << e.message();
            return DIMSE_ILLEGALASSOCIATION; // nothing may be thrown through DCMTK
        }
        const OFCondition cond = write(path.toStdString().c_str());
        if (cond.bad()) {
            raw->dropTemp(path);
            return cond;
        }
        arrived(path, QStringLiteral("instance %1 from %2").arg(shownUid(sopInstanceUid), server));
        return cond;
    }
};

// One association to the peer, released (or aborted when it is in a bad state) when it goes out
// of scope. Lives on one worker thread. For C-GET it also answers the peer's C-STORE requests.
class Association : public DcmSCU {
public:
    Association(const PacsServer &server, const Sink *sink) : m_server(server), m_sink(sink) {
        setAETitle(server.localAeTitle.toStdString().c_str());
        setPeerAETitle(server.peerAeTitle.toStdString().c_str());
        setPeerHostName(server.host.toStdString().c_str());
        setPeerPort(Uint16(server.port));
        setConnectionTimeout(kConnectSeconds);
        setACSETimeout(kAcseSeconds);
        setDIMSETimeout(kDimseSeconds);
        setDIMSEBlockingMode(DIMSE_NONBLOCKING);
        setStorageMode(DCMSCU_STORAGE_BIT_PRESERVING);
    }

    ~Association() override {
        if (isConnected())
            closeAssociation(m_healthy ? DCMSCU_RELEASE_ASSOCIATION : DCMSCU_ABORT_ASSOCIATION);
    }

    // Throws PacsError naming the server and why: unreachable, no answer in time, refused, no
    // context accepted, or not a DICOM service.
    void open() {
        OFCondition cond = initNetwork();
        if (cond.good())
            cond = negotiateAssociation();
        if (cond.good())
            return;
        const QString server = m_server.describe();
        // DCMTK tells a connect that timed out from a refused one only in its text.
        const bool dul = cond.module() == OFM_dcmnet;
        const bool tcp = dul && cond.code() == DULC_TCPINITERROR;
        if (tcp && std::strstr(cond.text(), "(Timeout)"))
            throw PacsError(QStringLiteral("PACS %1: the server did not answer in time (no connection within %2 s)").arg(server).arg(kConnectSeconds));
        if (cond == DUL_READTIMEOUT)
            throw PacsError(QStringLiteral("PACS %1: the server did not answer in time (no answer to the association request within %2 s)")
                                .arg(server)
                                .arg(kAcseSeconds));
        if (tcp || (dul && cond.code() == DULC_UNKNOWNHOST))
            throw PacsError(QStringLiteral("PACS %1: cannot reach the server (%2)").arg(server, text(cond)));
        if (cond == DUL_ASSOCIATIONREJECTED)
            throw PacsError(QStringLiteral("PACS %1: the server refused the association (check the AE titles: ours \"%2\", "
                                           "the server's \"%3\")")
                                .arg(server, m_server.localAeTitle, m_server.peerAeTitle));
        if (cond == NET_EC_NoAcceptablePresentationContexts)
            throw PacsError(QStringLiteral("PACS %1: the server accepted none of the services we asked for").arg(server));
        throw PacsError(QStringLiteral("PACS %1: the server did not answer as a DICOM service; check the port (%2)").arg(server, text(cond)));
    }

    T_ASC_PresentationContextID context(const char *abstractSyntax, const char *what) {
        const T_ASC_PresentationContextID id = findAnyPresentationContextID(abstractSyntax, "");
        if (id == 0)
            throw PacsError(QStringLiteral("PACS %1 does not offer %2").arg(m_server.describe(), QLatin1String(what)));
        return id;
    }

    // A failed exchange leaves the association in no known state: it is aborted, not released.
    void failed() { m_healthy = false; }

    std::atomic<int> stored{0};
    int matchLimit = DimseClient::maxMatches;
    bool tooMany = false;

protected:
    // The peer's file name (its SOP Instance UID under our storage folder) is never used:
    // each file goes to a temporary file of the retrieve.
    OFCondition handleSTORERequestFile(T_ASC_PresentationContextID *presID, const OFString &, T_DIMSE_C_StoreRQ *request) override {
        if (!m_sink)
            return DIMSE_ILLEGALASSOCIATION;
        const OFCondition cond = m_sink->receive(request->AffectedSOPInstanceUID, [&](const char *path) {
            return DcmSCU::handleSTORERequestFile(presID, path, request);
        });
        if (cond.good())
            ++stored;
        return cond;
    }

    OFCondition handleCGETResponse(const T_ASC_PresentationContextID presID, RetrieveResponse *response, OFBool &more) override {
        reportExpected(response);
        return DcmSCU::handleCGETResponse(presID, response, more);
    }

    OFCondition handleMOVEResponse(const T_ASC_PresentationContextID presID, RetrieveResponse *response, OFBool &more) override {
        reportExpected(response);
        OFCondition cond = DcmSCU::handleMOVEResponse(presID, response, more);
        if (m_sink && m_sink->raw->isCancelled())
            more = OFFalse;
        return cond;
    }

    OFCondition handleFINDResponse(const T_ASC_PresentationContextID presID, QRResponse *response, OFBool &more) override {
        OFCondition cond = DcmSCU::handleFINDResponse(presID, response, more);
        if (DICOM_PENDING_STATUS(response->m_status) && ++m_matches > matchLimit) {
            tooMany = true;
            more = OFFalse;
        }
        return cond;
    }

private:
public:
    // Each target's responses count its own files: the earlier targets' totals go before them,
    // so the progress runs over the whole retrieve.
    void nextTarget() {
        m_earlier += std::max<qint64>(m_expected, 0);
        m_expected = -1;
    }

private:
    void reportExpected(const RetrieveResponse *r) {
        const qint64 total = qint64(r->m_numberOfRemainingSubops) + r->m_numberOfCompletedSubops +
                             r->m_numberOfFailedSubops + r->m_numberOfWarningSubops;
        if (m_sink && total > 0 && total != m_expected) {
            m_expected = total;
            m_sink->expected(m_earlier + total);
        }
    }

    const PacsServer &m_server;
    const Sink *m_sink;
    bool m_healthy = true;
    int m_matches = 0;
    qint64 m_expected = -1;
    qint64 m_earlier = 0; // the earlier targets' totals summed
};

// Our storage service for C-MOVE: listens on the local port while the move runs, accepts every
// storage class in any of our syntaxes and writes each file to a temporary file of the
// retrieve. Stops within a second of stop() (the accept loop wakes once a second to ask).
class StorageListener : public DcmSCP {
public:
    StorageListener(const PacsServer &server, const Sink *sink)
        : m_server(server), m_sink(sink), m_peerAddresses(QHostInfo::fromName(server.host).addresses()) {
        setPort(Uint16(server.localPort));
        setAETitle(server.localAeTitle.toStdString().c_str());
        setConnectionBlockingMode(DUL_NOBLOCK);
        setConnectionTimeout(1);
        setDIMSEBlockingMode(DIMSE_NONBLOCKING);
        setDIMSETimeout(kDimseSeconds);
        setACSETimeout(kAcseSeconds);
        setHostLookupEnabled(OFFalse);
        OFList<OFString> all = syntaxes(kCompressed);
        for (const char *uid : kUncompressed)
            all.push_back(uid);
        // Offered syntaxes first in the peer's order would keep its choice; DCMTK takes ours in
        // this order, compressed first, so a compressed file is not converted to send it.
        for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs; ++i)
            addPresentationContext(dcmAllStorageSOPClassUIDs[i], all);
        addPresentationContext(UID_VerificationSOPClass, syntaxes(kUncompressed));
    }

    void open() {
        OFCondition cond = openListenPort();
        if (cond.bad())
            throw PacsError(QStringLiteral("PACS %1: cannot listen on our port %2 for C-MOVE (%3)")
                                .arg(m_server.describe())
                                .arg(m_server.localPort)
                                .arg(text(cond)));
    }
    void stop() { m_stop = true; }

    std::atomic<int> stored{0};
    std::atomic<int> refusedHosts{0};

protected:
    OFBool stopAfterConnectionTimeout() override { return m_stop.load(); }
    OFBool stopAfterCurrentAssociation() override { return m_stop.load(); }

    // Only the server we asked may send: its AE title, from its host (an AE title alone is
    // anyone's to claim). We listen on every interface, so a remote server reaches us.
    OFBool checkCallingAETitleAccepted(const OFString &callingAE) override {
        return OFString(m_server.peerAeTitle.toStdString().c_str()) == callingAE;
    }
    // DCMTK passes our own (called) address here, so the caller's comes from the association.
    OFBool checkCallingHostAccepted(const OFString &) override {
        const QString caller = QString::fromLatin1(getPeerIP().c_str()).left(64);
        if (isPeerHost(caller, m_peerAddresses))
            return OFTrue;
        ++refusedHosts;
        qCWarning(lcStore).noquote()
            << QStringLiteral("PACS %1: refused a C-MOVE transfer from %2, which is not the server's host").arg(m_server.describe(), caller);
        return OFFalse;
    }

    OFCondition handleIncomingCommand(T_DIMSE_Message *message, const DcmPresentationContextInfo &info) override {
        if (message->CommandField != DIMSE_C_STORE_RQ)
            return DcmSCP::handleIncomingCommand(message, info);
        T_DIMSE_C_StoreRQ &request = message->msg.CStoreRQ;
        const OFCondition received = m_sink->receive(request.AffectedSOPInstanceUID, [&](const char *path) {
            return receiveSTORERequest(request, info.presentationContextID, path);
        });
        if (received.bad())
            return received;
        ++stored;
        return sendSTOREResponse(info.presentationContextID, request, STATUS_Success);
    }

private:
    const PacsServer &m_server;
    const Sink *m_sink;
    const QList<QHostAddress> m_peerAddresses;
    std::atomic<bool> m_stop{false};
};

// The C-FIND / C-GET / C-MOVE identifier for one level.
DcmDataset identifier(const char *level) {
    DcmDataset keys;
    keys.putAndInsertString(DCM_QueryRetrieveLevel, level);
    return keys;
}

// The associations' own threads. An association holds its thread for as long as it lasts, and
// the store reads received files on Qt's global pool: sharing that pool, a machine with one
// core had no thread left to read them, and the retrieve waited for room for ever. Owned by the
// application, whose end waits for the threads (a quit cancels what waits for room first).
QThreadPool &associationThreads() {
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(8);
    }
    return *pool;
}

// Runs `work` on an association thread; its PacsError comes back to the awaiting caller.
template <typename T>
QCoro::Task<T> onWorker(std::function<T()> work) {
    using Outcome = std::variant<T, QString>;
    QFuture<Outcome> future = QtConcurrent::run(&associationThreads(), [work = std::move(work)]() -> Outcome {
        setUpDcmtk();
        try {
            return work();
        } catch (const Error &e) {
            return e.message();
        }
    });
    Outcome outcome = co_await future;
    if (auto *failure = std::get_if<QString>(&outcome))
        throw PacsError(*failure);
    co_return std::get<T>(std::move(outcome));
}

QString subOperationFailures(const PacsServer &server, const RetrieveResponse &last, const char *what) {
    QString text = QStringLiteral("PACS %1: %2 of the %3 sub-operations failed on the server's side")
                       .arg(server.describe())
                       .arg(last.m_numberOfFailedSubops)
                       .arg(QLatin1String(what));
    if (last.m_numberOfRemainingSubops > 0)
        text += QStringLiteral(", %1 were never sent").arg(last.m_numberOfRemainingSubops);
    return text + QStringLiteral(" (status 0x%1)").arg(last.m_status, 4, 16, QLatin1Char('0'));
}

// The peer's failed sub-operations: how many, and why.
using PeerFailures = QList<QPair<qint64, QString>>;

// One C-GET or C-MOVE association for all targets of a retrieve. Lives on the association's
// worker thread and is used there only, except what the listener's thread touches (its atomic
// counters, and `sink`'s thread-safe calls).
struct RetrieveTransfer {
    RetrieveTransfer(const PacsServer &peer, const Sink *to)
        : server(peer), sink(to), move(peer.useMove),
          model(move ? UID_MOVEStudyRootQueryRetrieveInformationModel : UID_GETStudyRootQueryRetrieveInformationModel),
          verb(move ? "C-MOVE" : "C-GET"), association(peer, to) {}

    const PacsServer &server; // the worker's copy; outlives the transfer
    const Sink *sink;         // not owned; the worker holds it while the transfer runs
    const bool move;          // C-MOVE to our storage service, else C-GET on this association
    const char *const model;  // the study-root retrieve model of `move`
    const char *const verb;   // "C-MOVE" or "C-GET", for messages
    // Declared before the listener, so it is released only once the listener has stopped.
    Association association;
    std::unique_ptr<StorageListener> listener; // C-MOVE only: receives the files, on `listening`
    std::thread listening;                     // runs the listener's accept loop
    PeerFailures failures;                     // what the final responses count as failed
};

// The listener's thread is joined on every way out, a throw included.
struct ListenerJoiner {
    StorageListener *listener;
    std::thread &thread;
    ~ListenerJoiner() {
        if (listener)
            listener->stop();
        if (thread.joinable())
            thread.join();
    }
};

// For C-GET the association also carries the files back, so it offers to receive every storage
// class we take.
void offerContexts(RetrieveTransfer &t) {
    t.association.addPresentationContext(t.model, syntaxes(kUncompressed));
    if (t.move)
        return;
    for (const char *sopClass : kGetStorageClasses) {
        for (const char *uid : kUncompressed)
            t.association.addPresentationContext(sopClass, syntaxes({uid}), ASC_SC_ROLE_SCP);
        t.association.addPresentationContext(sopClass, syntaxes(kCompressed), ASC_SC_ROLE_SCP);
    }
}

// For C-MOVE: our storage service listens before the move is asked for.
void startListener(RetrieveTransfer &t) {
    if (!t.move)
        return;
    t.listener = std::make_unique<StorageListener>(t.server, t.sink);
    t.listener->open();
    t.listening = std::thread([listener = t.listener.get()] { listener->acceptAssociations(); });
}

// A server that sends from another address than its name's (a cluster, a NAT) fails its
// sub-operations for no reason it can tell us: we say it.
QString refusals(const RetrieveTransfer &t) {
    const int refused = t.listener ? t.listener->refusedHosts.load() : 0;
    return refused ? QStringLiteral("; our storage service turned away connections from hosts other than %1 (%2)")
                         .arg(t.server.host)
                         .arg(refused)
                   : QString();
}

DcmDataset retrieveKeys(const RetrieveTarget &target) {
    DcmDataset keys = identifier(target.seriesInstanceUid.isEmpty() ? "STUDY" : "SERIES");
    keys.putAndInsertString(DCM_StudyInstanceUID, target.studyInstanceUid.toLatin1().constData());
    if (!target.seriesInstanceUid.isEmpty())
        keys.putAndInsertString(DCM_SeriesInstanceUID, target.seriesInstanceUid.toLatin1().constData());
    return keys;
}

// Frees the responses; the counts of the final one go to `last`. False when there was none.
bool takeFinalResponse(OFList<RetrieveResponse *> &responses, RetrieveResponse &last) {
    bool haveLast = false;
    for (RetrieveResponse *r : responses) {
        if (!DICOM_PENDING_STATUS(r->m_status)) {
            last.m_status = r->m_status;
            last.m_numberOfFailedSubops = r->m_numberOfFailedSubops;
            last.m_numberOfCompletedSubops = r->m_numberOfCompletedSubops;
            last.m_numberOfRemainingSubops = r->m_numberOfRemainingSubops;
            haveLast = true;
        }
        delete r;
    }
    return haveLast;
}

// Asks for one target and counts what its final response says failed. False once the retrieve
// is cancelled; throws PacsError when the request fails or ends in a failure status.
bool transferTarget(RetrieveTransfer &t, T_ASC_PresentationContextID id, const RetrieveTarget &target) {
    Association &a = t.association;
    a.nextTarget();
    DcmDataset keys = retrieveKeys(target);
    OFList<RetrieveResponse *> responses;
    const OFCondition cond = t.move ? a.sendMOVERequest(id, t.server.localAeTitle.toStdString().c_str(), &keys, &responses)
                                    : a.sendCGETRequest(id, &keys, &responses);
    RetrieveResponse last;
    const bool haveLast = takeFinalResponse(responses, last);
    if (t.sink->raw->isCancelled()) {
        a.failed();
        return false;
    }
    if (cond.bad()) {
        a.failed();
        throw PacsError(QStringLiteral("PACS %1: %2 failed (%3)").arg(t.server.describe(), QLatin1String(t.verb), text(cond)));
    }
    // Sub-operations still remaining at the end were never sent: failed as well.
    if (haveLast && last.m_numberOfFailedSubops + last.m_numberOfRemainingSubops > 0)
        t.failures.append({qint64(last.m_numberOfFailedSubops) + last.m_numberOfRemainingSubops,
                           subOperationFailures(t.server, last, t.verb) + refusals(t)});
    else if (haveLast && last.m_status != STATUS_Success && !DICOM_WARNING_STATUS(last.m_status))
        throw PacsError(QStringLiteral("PACS %1: %2 ended with status 0x%3")
                            .arg(t.server.describe(), QLatin1String(t.verb))
                            .arg(last.m_status, 4, 16, QLatin1Char('0')) +
                        refusals(t));
    return true;
}

// The retrieve's worker: one association, every target in turn until a cancel.
PeerFailures transferTargets(const PacsServer &server, const QList<RetrieveTarget> &targets, const Sink *sink) {
    RetrieveTransfer t(server, sink);
    offerContexts(t);
    startListener(t);
    const ListenerJoiner joiner{t.listener.get(), t.listening};
    t.association.open();
    const T_ASC_PresentationContextID id = t.association.context(t.model, t.move ? "study-root C-MOVE" : "study-root C-GET");
    for (const RetrieveTarget &target : targets) {
        if (sink->raw->isCancelled() || !transferTarget(t, id, target))
            break;
    }
    return std::move(t.failures);
}

} // namespace

bool isPeerHost(const QString &callingHost, const QList<QHostAddress> &peerAddresses) {
    const QHostAddress caller(callingHost);
    if (caller.isNull())
        return false;
    auto among = [](const QHostAddress &address, const QList<QHostAddress> &list) {
        return std::any_of(list.begin(), list.end(), [&](const QHostAddress &a) { return a.isEqual(address, QHostAddress::TolerantConversion); });
    };
    if (among(caller, peerAddresses))
        return true;
    // A server on this machine connects from whichever of our addresses its route takes.
    const QList<QHostAddress> ours = QNetworkInterface::allAddresses();
    const bool peerIsHere = std::any_of(peerAddresses.begin(), peerAddresses.end(),
                                        [&](const QHostAddress &a) { return a.isLoopback() || among(a, ours); });
    return peerIsHere && (caller.isLoopback() || among(caller, ours));
}

DimseClient::DimseClient(PacsServer server, int matchLimit) : m_server(std::move(server)), m_matchLimit(matchLimit) {
    validatePacsServer(m_server);
    if (m_server.kind != PacsServer::Kind::Dimse)
        throw PacsError(QStringLiteral("PACS %1 is not a DIMSE peer").arg(m_server.describe()));
}

QCoro::Task<> DimseClient::echo() {
    const PacsServer server = m_server;
    QCoro::Task<bool> echoing = onWorker<bool>([server] {
        Association a(server, nullptr);
        a.addPresentationContext(UID_VerificationSOPClass, syntaxes(kUncompressed));
        a.open();
        const OFCondition cond = a.sendECHORequest(a.context(UID_VerificationSOPClass, "verification (C-ECHO)"));
        if (cond.bad()) {
            a.failed();
            throw PacsError(QStringLiteral("PACS %1: C-ECHO failed (%2)").arg(server.describe(), text(cond)));
        }
        return true;
    });
    co_await echoing;
}

QCoro::Task<QList<PacsMatch>> DimseClient::find(PacsQuery q) {
    validatePacsQuery(q);
    const PacsServer server = m_server;
    const int limit = m_matchLimit;
    QCoro::Task<QList<PacsMatch>> finding = onWorker<QList<PacsMatch>>([server, q, limit] {
        const bool series = q.level == PacsQuery::Level::Series;
        DcmDataset keys = identifier(series ? "SERIES" : "STUDY");
        bool ascii = true;
        auto put = [&](const DcmTagKey &tag, const QString &value) {
            ascii = ascii && std::all_of(value.begin(), value.end(), [](QChar c) { return c.unicode() < 0x80; });
            keys.putAndInsertString(tag, value.toUtf8().constData());
        };
        put(DCM_PatientName, q.patientName);
        put(DCM_PatientID, q.patientId);
        put(DCM_StudyDate, q.studyDateRange());
        put(DCM_AccessionNumber, q.accessionNumber);
        put(DCM_StudyInstanceUID, q.studyInstanceUid);
        if (series) {
            put(DCM_Modality, q.modality);
            put(DCM_SeriesInstanceUID, {});
            put(DCM_SeriesDescription, {});
            put(DCM_NumberOfSeriesRelatedInstances, {});
        } else {
            put(DCM_ModalitiesInStudy, q.modality);
            put(DCM_StudyDescription, {});
            put(DCM_NumberOfStudyRelatedSeries, {});
            put(DCM_NumberOfStudyRelatedInstances, {});
        }
        // Plain ASCII is every server's default repertoire and goes without a character set.
        if (!ascii)
            keys.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
        Association a(server, nullptr);
        a.matchLimit = limit;
        a.addPresentationContext(UID_FINDStudyRootQueryRetrieveInformationModel, syntaxes(kUncompressed));
        a.open();
        OFList<QRResponse *> responses;
        const OFCondition cond =
            a.sendFINDRequest(a.context(UID_FINDStudyRootQueryRetrieveInformationModel, "study-root C-FIND"), &keys, &responses);
        QList<PacsMatch> matches;
        Uint16 finalStatus = 0;
        for (QRResponse *r : responses) {
            finalStatus = r->m_status;
            if (r->m_dataset && DICOM_PENDING_STATUS(r->m_status) && matches.size() < limit) {
                PacsMatch m;
                const AnswerText field(r->m_dataset);
                m.patientName = field(DCM_PatientName);
                m.patientId = field(DCM_PatientID);
                m.studyDate = field(DCM_StudyDate);
                m.accessionNumber = field(DCM_AccessionNumber);
                m.studyInstanceUid = field(DCM_StudyInstanceUID);
                bool ok = false;
                if (series) {
                    m.seriesInstanceUid = field(DCM_SeriesInstanceUID);
                    m.modality = field(DCM_Modality);
                    m.description = field(DCM_SeriesDescription);
                    const int n = field(DCM_NumberOfSeriesRelatedInstances).toInt(&ok);
                    m.instanceCount = ok ? n : -1;
                } else {
                    m.modality = field(DCM_ModalitiesInStudy);
                    m.description = field(DCM_StudyDescription);
                    int n = field(DCM_NumberOfStudyRelatedSeries).toInt(&ok);
                    m.seriesCount = ok ? n : -1;
                    n = field(DCM_NumberOfStudyRelatedInstances).toInt(&ok);
                    m.instanceCount = ok ? n : -1;
                }
                matches << m;
            }
            delete r;
        }
        if (cond.bad() || a.tooMany)
            a.failed();
        if (a.tooMany)
            throw PacsError(QStringLiteral("PACS %1: more than %2 matches; narrow the search")
                                .arg(server.describe(), QLocale(QLocale::English).toString(limit)));
        if (cond.bad())
            throw PacsError(QStringLiteral("PACS %1: C-FIND failed (%2)").arg(server.describe(), text(cond)));
        if (finalStatus != STATUS_Success)
            throw PacsError(QStringLiteral("PACS %1: C-FIND ended with status 0x%2").arg(server.describe()).arg(finalStatus, 4, 16, QLatin1Char('0')));
        return matches;
    });
    QList<PacsMatch> matches = co_await finding;
    co_return matches;
}

QCoro::Task<> DimseClient::retrieve(QList<RetrieveTarget> asked, PacsRetrieval *into) {
    const PacsServer server = m_server;
    // A target the server does not know is named as one failure and not asked for: a C-GET or
    // C-MOVE of it ends in a bare failure status that would not say why.
    QList<RetrieveTarget> targets;
    for (const RetrieveTarget &t : asked) {
        if (into->isCancelled())
            co_return;
        QCoro::Task<QList<PacsMatch>> finding = find(targetQuery(t));
        const QList<PacsMatch> found = co_await finding;
        if (targetCount(found, t))
            targets << t;
        else
            into->addPeerFailures(1, targetNotFound(t, server.describe()));
    }
    if (targets.isEmpty())
        co_return;
    auto sink = std::make_shared<Sink>(Sink{QPointer<PacsRetrieval>(into), into, server.name});
    // One association for all targets; the counts of every final response add up.
    QCoro::Task<PeerFailures> retrieving =
        onWorker<PeerFailures>([server, targets, sink] { return transferTargets(server, targets, sink.get()); });
    const PeerFailures failures = co_await retrieving;
    for (const auto &[count, reason] : failures)
        into->addPeerFailures(count, reason);
}

} // namespace tavorin
