/*
 * Lets the user maintain the list of PACS servers and search one of them for studies and series to
 * retrieve. PacsServerDialog moves an entry from PacsServers into its fields and back, keeping a
 * stored secret as long as the address, and for a password the user, is unchanged.
 * PacsSearchDialog does no network work: it emits requests, and the answers come back through
 * setStudies() and setSeries() with the number that startSearch() gave out, which lets it drop
 * late ones. Ticked rows become retrieve targets, and answeredBy() tells which server they belong
 * to.
 */
#include "ui/dialogs/PacsDialogs.h"

#include "i18n/Localisation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tavorin {

namespace {

const QString kBoxStyle = QStringLiteral("QComboBox, QSpinBox { %1 padding: 2px 4px; } QCheckBox { color: white; }").arg(kFieldStyle);

// A form row's label that follows the interface language.
QLabel *rowLabel(QWidget *parent, const char *key) {
    auto *label = new QLabel(parent);
    label->setStyleSheet(QStringLiteral("font-size: 12px;"));
    bindText(label, QString::fromLatin1(key), [label](const QString &t) { label->setText(t); });
    return label;
}

QFormLayout *form() {
    auto *layout = new QFormLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setVerticalSpacing(8);
    layout->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return layout;
}

// The peer's port starts at 1 while the local port also allows 0, hence the minimum as a
// parameter.
QSpinBox *newPortBox(QWidget *parent, const QString &objectName, int minimum) {
    auto *box = new QSpinBox(parent);
    box->setObjectName(objectName);
    box->setRange(minimum, 65535);
    return box;
}

// Items of a combo box whose texts follow the interface language.
void bindItems(QComboBox *box, const QList<const char *> &keys) {
    // The loop index serves as the item index, so the box must be empty at the start. Each
    // callback rewrites its own item and leaves the selection alone.
    for (int i = 0; i < keys.size(); ++i) {
        box->addItem(QString());
        bindText(box, QString::fromLatin1(keys[i]), [box, i](const QString &t) { box->setItemText(i, t); });
    }
}

// Type Cancel is chosen for its muted colours only; these buttons have nothing to do with
// cancelling.
Button *bodyButton(QWidget *parent, const char *key, const QString &objectName) {
    auto *button = new Button(QString(), Button::Type::Cancel, parent);
    button->setObjectName(objectName);
    bindText(button, QString::fromLatin1(key), [button](const QString &t) { button->setTitle(t); });
    return button;
}

// The values are item indexes of the sign-in box, so their order must match the keys given to
// bindItems().
enum Auth { AuthNone, AuthBasic, AuthBearer };

// Whether two entries reach the same server: what a stored secret or a search answer belongs to.
bool sameAddress(const PacsServer &a, const PacsServer &b) {
    if (a.kind != b.kind)
        return false;
    if (a.kind == PacsServer::Kind::DicomWeb)
        return a.baseUrl == b.baseUrl;
    return a.host == b.host && a.port == b.port && a.peerAeTitle == b.peerAeTitle;
}

// The stored secrets that still count for what the fields say: a password for the same address
// and user, a token for the same address. A new name alone keeps both.
QString keptPassword(const std::optional<PacsServer> &stored, const PacsServer &s) {
    // With a password stored for user "u1", changing the user to "u2" or editing the URL gives an
    // empty string here; changing only the entry's name still gives the password.
    return stored && sameAddress(*stored, s) && stored->user == s.user ? stored->password : QString();
}
QString keptToken(const std::optional<PacsServer> &stored, const PacsServer &s) {
    return stored && sameAddress(*stored, s) ? stored->token : QString();
}

} // namespace

// ---- PacsServerDialog ----

PacsServerDialog::PacsServerDialog(QWidget *host) : BaseDialog(host, 460) {
    setObjectName(QStringLiteral("pacsServerDialog"));
    bindTitle(QStringLiteral("pacs.servers"));
    setStyleSheet(kBoxStyle);
    auto *top = new QHBoxLayout;
    m_chooser = new QComboBox(this);
    m_chooser->setObjectName(QStringLiteral("pacsServerChooser"));
    top->addWidget(m_chooser, 1);
    m_remove = bodyButton(this, "common.delete", QStringLiteral("pacsRemoveButton"));
    top->addWidget(m_remove);
    body()->addLayout(top);
    body()->addSpacing(12);

    auto *common = form();
    m_name = lineField(this, QStringLiteral("pacsName"));
    common->addRow(rowLabel(this, "pacs.name"), m_name);
    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("pacsKind"));
    // The order is relied on elsewhere: index 0 is DICOMweb and 1 is DIMSE in fill() and typed(),
    // and the pages below are added in the same order because the index selects the page directly.
    m_kind->addItems({QStringLiteral("DICOMweb"), QStringLiteral("DIMSE")});
    common->addRow(rowLabel(this, "pacs.protocol"), m_kind);
    body()->addLayout(common);
    body()->addSpacing(8);

    m_pages = new QStackedWidget(this);
    auto *web = new QWidget(m_pages);
    auto *webForm = form();
    web->setLayout(webForm);
    m_url = lineField(web, QStringLiteral("pacsUrl"));
    m_url->setPlaceholderText(QStringLiteral("https://pacs.example/dicom-web"));
    webForm->addRow(rowLabel(web, "pacs.url"), m_url);
    m_auth = new QComboBox(web);
    m_auth->setObjectName(QStringLiteral("pacsAuth"));
    bindItems(m_auth, {"pacs.authNone", "pacs.authBasic", "pacs.authBearer"});
    webForm->addRow(rowLabel(web, "pacs.auth"), m_auth);
    m_user = lineField(web, QStringLiteral("pacsUser"));
    webForm->addRow(rowLabel(web, "pacs.user"), m_user);
    m_password = lineField(web, QStringLiteral("pacsPassword"));
    m_password->setEchoMode(QLineEdit::Password);
    webForm->addRow(rowLabel(web, "pacs.password"), m_password);
    m_token = lineField(web, QStringLiteral("pacsToken"));
    m_token->setEchoMode(QLineEdit::Password);
    webForm->addRow(rowLabel(web, "pacs.token"), m_token);
    m_pages->addWidget(web);

    auto *dimse = new QWidget(m_pages);
    auto *dimseForm = form();
    dimse->setLayout(dimseForm);
    m_peerAe = lineField(dimse, QStringLiteral("pacsPeerAe"));
    dimseForm->addRow(rowLabel(dimse, "pacs.peerAeTitle"), m_peerAe);
    m_host = lineField(dimse, QStringLiteral("pacsHost"));
    dimseForm->addRow(rowLabel(dimse, "pacs.host"), m_host);
    m_port = newPortBox(dimse, QStringLiteral("pacsPort"), 1);
    dimseForm->addRow(rowLabel(dimse, "pacs.port"), m_port);
    m_localAe = lineField(dimse, QStringLiteral("pacsLocalAe"));
    dimseForm->addRow(rowLabel(dimse, "pacs.localAeTitle"), m_localAe);
    m_localPort = newPortBox(dimse, QStringLiteral("pacsLocalPort"), 0);
    dimseForm->addRow(rowLabel(dimse, "pacs.localPort"), m_localPort);
    m_move = new QCheckBox(dimse);
    m_move->setObjectName(QStringLiteral("pacsUseMove"));
    bindText(m_move, QStringLiteral("pacs.useMove"), [this](const QString &t) { m_move->setText(t); });
    dimseForm->addRow(QString(), m_move);
    m_pages->addWidget(dimse);
    body()->addWidget(m_pages);

    // Hidden until showProblem() has something to say, so that it leaves no gap in the box.
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("pacsProblem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: rgb(255, 110, 110); font-size: 12px;"));
    m_problem->hide();
    body()->addSpacing(8);
    body()->addWidget(m_problem);

    m_test = bodyButton(this, "pacs.test", QStringLiteral("pacsTestButton"));
    insertButton(m_test);

    connect(m_kind, &QComboBox::currentIndexChanged, m_pages, &QStackedWidget::setCurrentIndex);
    connect(m_auth, &QComboBox::currentIndexChanged, this, [this] {
        showAuth();
        showSecretHints();
    });
    // URL and user decide whether a stored secret still counts, so the hints are worked out again
    // with each edit.
    for (QLineEdit *field : {m_url, m_user})
        connect(field, &QLineEdit::textChanged, this, [this] { showSecretHints(); });
    // activated fires for a choice by the user only. currentIndexChanged would also fire while
    // reload() refills the box, and would call reload() again from inside itself.
    connect(m_chooser, &QComboBox::activated, this, [this](int index) { reload(m_chooser->itemData(index).toString()); });
    // Tests what is in the fields, without saving it. Both server() and the validation can end in
    // a PacsError, which is caught here because an exception must not escape into Qt's event loop.
    connect(m_test, &QPushButton::clicked, this, [this] {
        try {
            const PacsServer s = server();
            validatePacsServer(s);
            m_problem->hide();
            emit testRequested(s);
        } catch (const PacsError &e) {
            showProblem(e.message());
        }
    });
    connect(m_remove, &QPushButton::clicked, this, [this] { removeChosen(); });
    // A failed save leaves the dialog open with the problem shown and the input untouched.
    connect(this, &BaseDialog::confirmed, this, [this] {
        if (save())
            close();
    });
    connect(this, &BaseDialog::cancelled, this, &BaseDialog::close);
    // Comes last because it writes to nearly all the widgets created above.
    reload();
}

// Rebuilds the chooser and loads one entry into the fields, discarding unsaved input. Item 0 is
// the "new server" entry with an empty name as its data; the others carry the server's name.
void PacsServerDialog::reload(const QString &name) {
    m_chooser->clear();
    m_chooser->addItem(t(QStringLiteral("pacs.newServer")), QString());
    for (const PacsServer &s : PacsServers::all())
        m_chooser->addItem(s.name, s.name);
    // findData() gives -1 for a name that is not there, and that falls back to item 0. With
    // servers A and B, "B" gives 2 and an unknown "C" gives 0, which loads a blank entry.
    const int index = std::max(0, m_chooser->findData(name));
    m_chooser->setCurrentIndex(index);
    fill(index > 0 ? PacsServers::find(name).value_or(PacsServer{}) : PacsServer{});
    m_remove->setEnabled(index > 0);
    m_problem->hide();
}

void PacsServerDialog::fill(const PacsServer &s) {
    m_name->setText(s.name);
    m_kind->setCurrentIndex(s.kind == PacsServer::Kind::Dimse ? 1 : 0);
    m_pages->setCurrentIndex(m_kind->currentIndex());
    m_url->setText(s.baseUrl.toString());
    // The sign-in method is not read from a field of its own but derived from what is filled in: a
    // token means bearer, otherwise a user name means basic, otherwise none.
    m_auth->setCurrentIndex(!s.token.isEmpty() ? AuthBearer : !s.user.isEmpty() ? AuthBasic : AuthNone);
    m_user->setText(s.user);
    // Secrets are never shown again: an empty field keeps the stored one while it still counts.
    m_password->clear();
    m_token->clear();
    m_peerAe->setText(s.peerAeTitle);
    // An empty host is shown as the local machine, and is saved that way if the user leaves it.
    m_host->setText(s.host.isEmpty() ? QStringLiteral("127.0.0.1") : s.host);
    m_port->setValue(s.port);
    m_localAe->setText(s.localAeTitle);
    m_localPort->setValue(s.localPort);
    m_move->setChecked(s.useMove);
    // Called directly because setCurrentIndex() emits nothing when the index stays the same, for
    // example between two servers that both use basic sign-in.
    showAuth();
    showSecretHints();
}

// Shows the "unchanged" hint exactly where an empty field would keep its stored secret. It reads
// typed() and not server(), since server() throws when a secret has to be entered again, which is
// normal in the middle of an edit. Restoring the old URL brings the hint back.
void PacsServerDialog::showSecretHints() {
    const std::optional<PacsServer> stored = PacsServers::find(m_chooser->currentData().toString());
    const PacsServer s = typed();
    const QString unchanged = t(QStringLiteral("pacs.secretUnchanged"));
    m_password->setPlaceholderText(keptPassword(stored, s).isEmpty() ? QString() : unchanged);
    m_token->setPlaceholderText(keptToken(stored, s).isEmpty() ? QString() : unchanged);
}

// Page 0 is the DICOMweb page, whose layout is the form made in the constructor. Hiding the row
// takes the label along with the field. A hidden field keeps its text, but typed() does not read
// it.
void PacsServerDialog::showAuth() {
    const int auth = m_auth->currentIndex();
    auto *layout = static_cast<QFormLayout *>(m_pages->widget(0)->layout());
    layout->setRowVisible(m_user, auth == AuthBasic);
    layout->setRowVisible(m_password, auth == AuthBasic);
    layout->setRowVisible(m_token, auth == AuthBearer);
}

// Takes the fields as they stand, without checks or stored secrets. Only the fields of the chosen
// protocol and sign-in method are read; the rest keep their defaults, so switching from basic to
// none drops the user and password from the entry.
PacsServer PacsServerDialog::typed() const {
    PacsServer s;
    s.name = m_name->text().trimmed();
    if (m_kind->currentIndex() == 1) {
        s.kind = PacsServer::Kind::Dimse;
        s.peerAeTitle = m_peerAe->text().trimmed();
        s.host = m_host->text().trimmed();
        s.port = m_port->value();
        s.localAeTitle = m_localAe->text().trimmed();
        s.localPort = m_localPort->value();
        s.useMove = m_move->isChecked();
        return s;
    }
    // Strict mode makes a malformed address an invalid QUrl instead of quietly correcting it.
    s.baseUrl = QUrl(m_url->text().trimmed(), QUrl::StrictMode);
    if (m_auth->currentIndex() == AuthBasic) {
        s.user = m_user->text().trimmed();
        // Unlike the other fields, secrets are not trimmed, since a space may be part of them.
        s.password = m_password->text();
    } else if (m_auth->currentIndex() == AuthBearer) {
        s.token = m_token->text();
    }
    return s;
}

// Completes typed() with the stored secret where the field was left empty, and throws PacsError
// when the secret no longer fits. The stored entry is the one selected in the chooser, not the one
// with the typed name, so a rename can still find its secret.
PacsServer PacsServerDialog::server() const {
    PacsServer s = typed();
    const std::optional<PacsServer> stored = PacsServers::find(m_chooser->currentData().toString());
    // A secret stored for one address or user is never sent to another: it must be typed again.
    const auto keep = [](QString &field, const QString &storedSecret, const QString &kept) {
        // A typed secret wins, and with nothing stored the empty field is passed on as it is.
        if (!field.isEmpty() || storedSecret.isEmpty())
            return;
        if (kept.isEmpty())
            throw PacsError(t(QStringLiteral("pacs.secretAgain")));
        field = kept;
    };
    // Secrets are read and kept for DICOMweb entries only; a new server has no stored entry to
    // draw on.
    if (!stored || s.kind != PacsServer::Kind::DicomWeb)
        return s;
    if (m_auth->currentIndex() == AuthBasic)
        keep(s.password, stored->password, keptPassword(stored, s));
    else if (m_auth->currentIndex() == AuthBearer)
        keep(s.token, stored->token, keptToken(stored, s));
    return s;
}

// Returns false with the problem shown if anything throws PacsError; in that case neither the
// chooser nor the fields are reloaded.
bool PacsServerDialog::save() {
    try {
        const PacsServer s = server();
        // Read before reload() changes the selection. It is empty for a new server.
        const QString previous = m_chooser->currentData().toString();
        // A new server or a rename must not replace another server of that name.
        if (s.name != previous && PacsServers::find(s.name))
            throw PacsError(t(QStringLiteral("pacs.nameTaken")).arg(s.name));
        // The new entry is written before the old one is removed, so an error while saving a
        // rename leaves the old entry in place.
        PacsServers::save(s);
        if (!previous.isEmpty() && previous != s.name)
            PacsServers::remove(previous); // a rename
        // Selects the saved entry, so a further save in the same dialog counts as an edit of it
        // and not as a new server.
        reload(s.name);
        emit serversChanged(s.name);
        return true;
    } catch (const PacsError &e) {
        showProblem(e.message());
        return false;
    }
}

// Returns false on the "new server" item, which has no name, and when the removal fails. The
// signal carries the name of the entry that is gone, so a receiver may not find it any more.
bool PacsServerDialog::removeChosen() {
    const QString name = m_chooser->currentData().toString();
    if (name.isEmpty() || !PacsServers::remove(name))
        return false;
    reload();
    emit serversChanged(name);
    return true;
}

void PacsServerDialog::showProblem(const QString &text) {
    m_problem->setText(text);
    m_problem->show();
    if (isOpen())
        open(); // the box grows by the line
}

// ---- PacsSearchDialog ----

namespace {

// The order must match the list of header keys in the constructor. ColumnCount comes last so that
// it equals the number of columns.
enum Column { ColPatient, ColId, ColDate, ColModality, ColDescription, ColSeries, ColImages, ColumnCount };

// UIDs are kept on column 0, out of sight. The role after these two, Qt::UserRole + 2, marks a
// study whose series have been asked for.
constexpr int kStudyRole = Qt::UserRole;
constexpr int kSeriesRole = Qt::UserRole + 1;

// A negative number leaves the cell blank, while 0 is shown as "0".
QString count(qint64 n) { return n < 0 ? QString() : QString::number(n); }

// Fills study rows and series rows alike. The tick box is on column 0, where checkedTargets()
// looks for it.
void fillRow(QTreeWidgetItem *item, const PacsMatch &m) {
    item->setText(ColPatient, m.patientName);
    item->setText(ColId, m.patientId);
    item->setText(ColDate, m.studyDate);
    // DICOM separates multiple values with a backslash, so "CT\PT" is shown as "CT PT". The copy
    // is needed because replace() changes the string in place.
    item->setText(ColModality, QString(m.modality).replace(QLatin1Char('\\'), QLatin1Char(' ')));
    item->setText(ColDescription, m.description);
    item->setText(ColSeries, count(m.seriesCount));
    item->setText(ColImages, count(m.instanceCount));
    item->setData(0, kStudyRole, m.studyInstanceUid);
    item->setData(0, kSeriesRole, m.seriesInstanceUid);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
}

} // namespace

PacsSearchDialog::PacsSearchDialog(QWidget *host) : BaseDialog(host, 860) {
    setObjectName(QStringLiteral("pacsSearchDialog"));
    bindTitle(QStringLiteral("pacs.search"));
    setStyleSheet(kBoxStyle);
    auto *fields = new QGridLayout;
    fields->setHorizontalSpacing(10);
    fields->setVerticalSpacing(8);
    m_server = new QComboBox(this);
    m_server->setObjectName(QStringLiteral("pacsSearchServer"));
    m_patientName = lineField(this, QStringLiteral("pacsPatientName"));
    m_patientName->setPlaceholderText(QStringLiteral("DOE^J*"));
    m_patientId = lineField(this, QStringLiteral("pacsPatientId"));
    m_dateFrom = lineField(this, QStringLiteral("pacsDateFrom"));
    m_dateTo = lineField(this, QStringLiteral("pacsDateTo"));
    for (QLineEdit *date : {m_dateFrom, m_dateTo}) {
        date->setPlaceholderText(QStringLiteral("YYYYMMDD"));
        date->setMaxLength(8);
    }
    m_modality = lineField(this, QStringLiteral("pacsModality"));
    m_modality->setPlaceholderText(QStringLiteral("CT"));
    m_accession = lineField(this, QStringLiteral("pacsAccession"));
    const QList<QPair<const char *, QWidget *>> cells{{"pacs.server", m_server},         {"pacs.patientName", m_patientName},
                                                      {"pacs.patientId", m_patientId},   {"pacs.dateFrom", m_dateFrom},
                                                      {"pacs.dateTo", m_dateTo},         {"pacs.modality", m_modality},
                                                      {"pacs.accession", m_accession}};
    // Four cells to a line, each with its label one grid row above the field. Modality, i = 5,
    // gets its label in row 2 and its field in row 3, column 1. The seven cells leave row 3,
    // column 3 free for the search button; an eighth would collide with it.
    for (int i = 0; i < cells.size(); ++i) {
        fields->addWidget(rowLabel(this, cells[i].first), i / 4 * 2, i % 4);
        fields->addWidget(cells[i].second, i / 4 * 2 + 1, i % 4);
    }
    m_search = new Button(QString(), Button::Type::Confirm, this);
    m_search->setObjectName(QStringLiteral("pacsSearchButton"));
    // The callback ignores the text it is given, because the button has two titles. Going through
    // showSearching() keeps Cancel on it if the language changes during a search.
    bindText(m_search, QStringLiteral("pacs.find"), [this](const QString &) { showSearching(); });
    fields->addWidget(m_search, 3, 3, Qt::AlignBottom);
    body()->addLayout(fields);
    body()->addSpacing(12);

    m_results = new QTreeWidget(this);
    m_results->setObjectName(QStringLiteral("pacsResults"));
    m_results->setColumnCount(ColumnCount);
    m_results->setMinimumHeight(300);
    m_results->setStyleSheet(QStringLiteral("QTreeWidget { %1 font-size: 12px; } QHeaderView::section { background: rgb(47, 58, 99);"
                                            " color: white; border: none; padding: 4px; font-size: 12px; }")
                                 .arg(kFieldStyle));
    const QList<const char *> headers{"pacs.colPatient",  "pacs.colId",     "pacs.colDate",  "pacs.colModality",
                                      "pacs.colDescription", "pacs.colSeries", "pacs.colImages"};
    for (int i = 0; i < headers.size(); ++i)
        bindText(m_results, QString::fromLatin1(headers[i]),
                 [this, i](const QString &t) { m_results->headerItem()->setText(i, t); });
    m_results->header()->setSectionResizeMode(ColDescription, QHeaderView::Stretch);
    m_results->setColumnWidth(ColPatient, 180);
    body()->addWidget(m_results);
    bindText(confirmButton(), QStringLiteral("pacs.retrieve"), [b = confirmButton()](const QString &t) { b->setTitle(t); });

    // One button both starts and stops; whether a search is running decides which.
    connect(m_search, &QPushButton::clicked, this, [this] {
        if (isSearching())
            cancelSearch();
        else
            emit searchRequested();
    });
    for (QLineEdit *field : {m_patientName, m_patientId, m_dateFrom, m_dateTo, m_modality, m_accession})
        connect(field, &QLineEdit::returnPressed, this, &PacsSearchDialog::searchRequested);
    // Series are asked for once, the first time their study opens.
    connect(m_results, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *item) {
        // Rows with a parent are series and have nothing to load. The mark lives on the item, so
        // it disappears with the row when a new search clears the list.
        if (item->parent() || item->data(0, Qt::UserRole + 2).toBool())
            return;
        item->setData(0, Qt::UserRole + 2, true);
        emit seriesRequested(item->data(0, kStudyRole).toString());
    });
    connect(this, &BaseDialog::cancelled, this, &BaseDialog::close);
}

// Keeps the selection by name across the refill and falls back to the first server if that name is
// gone. With no servers at all, serverName() is empty.
void PacsSearchDialog::reloadServers() {
    const QString chosen = serverName();
    m_server->clear();
    for (const PacsServer &s : PacsServers::all())
        m_server->addItem(s.name, s.name);
    m_server->setCurrentIndex(std::max(0, m_server->findData(chosen)));
}

QString PacsSearchDialog::serverName() const { return m_server->currentData().toString(); }

// Reads the search fields, trimmed and with the modality in capitals, so "ct" is sent as "CT". The
// query is validated before it is returned, so a caller must be ready for that to fail.
PacsQuery PacsSearchDialog::query() const {
    PacsQuery q;
    q.patientName = m_patientName->text().trimmed();
    q.patientId = m_patientId->text().trimmed();
    q.studyDateFrom = m_dateFrom->text().trimmed();
    q.studyDateTo = m_dateTo->text().trimmed();
    q.modality = m_modality->text().trimmed().toUpper();
    q.accessionNumber = m_accession->text().trimmed();
    validatePacsQuery(q);
    return q;
}

// Gives the search a number that the caller must hand back with its answers. m_latest only goes
// up, while m_running holds the number of the search in progress, or 0 for none. The server is
// remembered as it was at this moment, because the user may choose or edit another while the
// answer is on its way.
int PacsSearchDialog::startSearch(const PacsServer &server) {
    m_running = ++m_latest;
    m_answeredBy = server;
    m_results->clear();
    showSearching();
    return m_latest;
}

void PacsSearchDialog::finishSearch(int search) {
    // If search 4 was overtaken by search 5, the end of 4 must not turn the button back to Find
    // while 5 is running. m_latest is left alone here, since series are still requested after the
    // study search has ended.
    if (search != m_running)
        return;
    m_running = 0;
    showSearching();
}

void PacsSearchDialog::cancelSearch() {
    // A new number, so that the cancelled search's answer finds itself overtaken.
    ++m_latest;
    m_running = 0;
    // A cancelled search has no results, so there is no server to retrieve from either.
    m_answeredBy.reset();
    showSearching();
}

void PacsSearchDialog::showSearching() {
    m_search->setTitle(t(isSearching() ? QStringLiteral("common.cancel") : QStringLiteral("pacs.find")));
}

// Looks the server up again by name, so that a password changed since the search is used in its
// current form. Gives nothing if the entry was removed, renamed or pointed at another address,
// because the listed UIDs came from the old one.
std::optional<PacsServer> PacsSearchDialog::answeredBy() const {
    std::optional<PacsServer> saved = m_answeredBy ? PacsServers::find(m_answeredBy->name) : std::nullopt;
    if (!saved || !sameAddress(*saved, *m_answeredBy))
        return std::nullopt;
    return saved;
}

void PacsSearchDialog::setStudies(int search, const QList<PacsMatch> &studies) {
    if (!isCurrent(search))
        return;
    m_results->clear();
    for (const PacsMatch &m : studies) {
        auto *item = new QTreeWidgetItem(m_results);
        fillRow(item, m);
        // Shows the expand arrow although the row has no children yet. Without it the user could
        // not open the study, and its series would never be requested.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
}

// Finds the study by its UID and not by a row number, as the answer arrives later. If no row has
// that UID, nothing happens.
void PacsSearchDialog::setSeries(int search, const QString &studyInstanceUid, const QList<PacsMatch> &series) {
    if (!isCurrent(search))
        return;
    for (int i = 0; i < m_results->topLevelItemCount(); ++i) {
        QTreeWidgetItem *study = m_results->topLevelItem(i);
        if (study->data(0, kStudyRole).toString() != studyInstanceUid)
            continue;
        // Replaces earlier children so that a repeated answer does not list series twice.
        // takeChildren() hands over ownership, so the items have to be deleted here.
        qDeleteAll(study->takeChildren());
        for (const PacsMatch &m : series)
            fillRow(new QTreeWidgetItem(study), m);
        // From here on the arrow depends on real children: a study without series loses it.
        study->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    }
}

// A ticked study gives a single target with an empty series UID, and ticks on its series are
// passed over so that nothing is fetched twice. With study A ticked and two series ticked under an
// unticked B, the result is three targets: A, then B with each series. No ticks give an empty
// list.
QList<RetrieveTarget> PacsSearchDialog::checkedTargets() const {
    QList<RetrieveTarget> targets;
    for (int i = 0; i < m_results->topLevelItemCount(); ++i) {
        QTreeWidgetItem *study = m_results->topLevelItem(i);
        const QString uid = study->data(0, kStudyRole).toString();
        if (study->checkState(0) == Qt::Checked) {
            targets.append({uid, {}});
            continue;
        }
        for (int j = 0; j < study->childCount(); ++j)
            if (study->child(j)->checkState(0) == Qt::Checked)
                targets.append({uid, study->child(j)->data(0, kSeriesRole).toString()});
    }
    return targets;
}

} // namespace tavorin
