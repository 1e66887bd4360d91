#pragma once

#include "store/pacs/PacsQuery.h"
#include "store/pacs/PacsServer.h"
#include "ui/dialogs/Dialogs.h"

#include <QList>

class QCheckBox;
class QComboBox;
class QSpinBox;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace tavorin {

// Adds, edits and removes the PACS servers of the settings. The chooser at the top lists the
// servers and "New server"; choosing one fills the fields, but never its password or token:
// those fields stay empty ("unchanged"), and an empty one keeps the stored secret as long as the
// address (and, for a password, the user) is the one it was stored for; a new name alone keeps
// it. With another address or user an empty field asks for the secret again. Confirm saves
// through PacsServers (validated, owner-only settings), Test asks the dialog service to echo
// what the fields say. A bad entry gets a line in red under the fields and nothing is saved.
class PacsServerDialog : public BaseDialog {
    Q_OBJECT

public:
    explicit PacsServerDialog(QWidget *host);

    // Lists the saved servers again and shows `name` (or a new one when empty or unknown).
    void reload(const QString &name = {});
    // The server the fields describe, with the stored secrets where the fields are empty and
    // still count; throws PacsError when a stored secret no longer counts and none is typed.
    PacsServer server() const;
    // Saves the fields; false (and the reason shown) when they are not a usable server.
    bool save();
    // Removes the server chosen; false when it is a new one.
    bool removeChosen();
    void showProblem(const QString &text);

    QComboBox *chooser() const { return m_chooser; }
    QLineEdit *nameField() const { return m_name; }
    QComboBox *kindBox() const { return m_kind; }
    QLineEdit *urlField() const { return m_url; }
    QComboBox *authBox() const { return m_auth; }
    QLineEdit *userField() const { return m_user; }
    QLineEdit *passwordField() const { return m_password; }
    QLineEdit *tokenField() const { return m_token; }
    QLineEdit *peerAeField() const { return m_peerAe; }
    QLineEdit *hostField() const { return m_host; }
    QSpinBox *portBox() const { return m_port; }
    QLineEdit *localAeField() const { return m_localAe; }
    QSpinBox *localPortBox() const { return m_localPort; }
    QCheckBox *moveBox() const { return m_move; }
    Button *testButton() const { return m_test; }
    Button *removeButton() const { return m_remove; }
    QLabel *problem() const { return m_problem; }

signals:
    void testRequested(const tavorin::PacsServer &server);
    // After a save or a removal, with the server's name.
    void serversChanged(const QString &name);

private:
    void fill(const PacsServer &server);
    void showAuth();
    // The fields as typed, secrets included.
    PacsServer typed() const;
    // "unchanged" in a secret field only while its stored secret still counts.
    void showSecretHints();

    QComboBox *m_chooser = nullptr;
    QLineEdit *m_name = nullptr;
    QComboBox *m_kind = nullptr;
    QStackedWidget *m_pages = nullptr;
    QLineEdit *m_url = nullptr;
    QComboBox *m_auth = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QLineEdit *m_token = nullptr;
    QLineEdit *m_peerAe = nullptr;
    QLineEdit *m_host = nullptr;
    QSpinBox *m_port = nullptr;
    QLineEdit *m_localAe = nullptr;
    QSpinBox *m_localPort = nullptr;
    QCheckBox *m_move = nullptr;
    QLabel *m_problem = nullptr;
    Button *m_test = nullptr;
    Button *m_remove = nullptr;
};

// Searches one PACS and picks what to retrieve: the server chooser, the query fields, and a
// table of studies whose series appear as second-level rows when a study is expanded (asked for
// by seriesRequested, given by setSeries). Confirm retrieves the checked rows: a checked study
// whole, otherwise its checked series. The rows belong to the server that answered them, not to
// whatever the chooser shows later. Each search has a number; answers of any but the latest are
// dropped. While a search runs the search button cancels it.
class PacsSearchDialog : public BaseDialog {
    Q_OBJECT

public:
    explicit PacsSearchDialog(QWidget *host);

    // Lists the saved servers again, keeping the choice when it still exists.
    void reloadServers();
    QString serverName() const;
    // The query the fields give; throws PacsError for a date that is not a date.
    PacsQuery query() const;
    // Starts a search on `server`: the table empties, the search button becomes its cancel, and
    // from now on the answers of earlier searches are dropped. Gives the search's number.
    int startSearch(const PacsServer &server);
    // The search numbered `search` has its answer or failure: the button searches again.
    void finishSearch(int search);
    // Drops the running search at once: its answer, whenever it comes, is dropped.
    void cancelSearch();
    bool isSearching() const { return m_running != 0; }
    // The number of the latest search, whose rows the table shows.
    int currentSearch() const { return m_latest; }
    bool isCurrent(int search) const { return search == m_latest; }
    // The server that answered the rows, as saved now; none when it is gone or has another
    // address since.
    std::optional<PacsServer> answeredBy() const;
    // The answers of search `search`; dropped unless it is the latest.
    void setStudies(int search, const QList<PacsMatch> &studies);
    void setSeries(int search, const QString &studyInstanceUid, const QList<PacsMatch> &series);
    QList<RetrieveTarget> checkedTargets() const;

    QComboBox *serverBox() const { return m_server; }
    QLineEdit *patientNameField() const { return m_patientName; }
    QLineEdit *patientIdField() const { return m_patientId; }
    QLineEdit *dateFromField() const { return m_dateFrom; }
    QLineEdit *dateToField() const { return m_dateTo; }
    QLineEdit *modalityField() const { return m_modality; }
    QLineEdit *accessionField() const { return m_accession; }
    Button *searchButton() const { return m_search; }
    QTreeWidget *results() const { return m_results; }

signals:
    void searchRequested();
    void seriesRequested(const QString &studyInstanceUid);

private:
    void showSearching();

    QComboBox *m_server = nullptr;
    QLineEdit *m_patientName = nullptr;
    QLineEdit *m_patientId = nullptr;
    QLineEdit *m_dateFrom = nullptr;
    QLineEdit *m_dateTo = nullptr;
    QLineEdit *m_modality = nullptr;
    QLineEdit *m_accession = nullptr;
    Button *m_search = nullptr;
    QTreeWidget *m_results = nullptr;
    int m_latest = 0;  // the latest search
    int m_running = 0; // the search under way, 0 for none
    std::optional<PacsServer> m_answeredBy;
};

} // namespace tavorin
