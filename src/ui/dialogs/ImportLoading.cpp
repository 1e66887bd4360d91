/*
 * Shows the progress of an import and blocks the host meanwhile. The overlay places itself over
 * the host as soon as it is constructed and uses an event filter on the host to keep its size and
 * its place on top. Progress goes in through content(), and the one thing that comes out is
 * cancelRequested(), once offerCancel() has added the button.
 */
#include "ui/dialogs/ImportLoading.h"

#include "i18n/Localisation.h"
#include "ui/Palette.h"
#include "ui/dialogs/Dialogs.h"
#include "ui/kit/ProgressRing.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace tavorin {

DemoImportLoading::DemoImportLoading(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("demoImportLoading"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    m_ring = new ProgressRing(50, palette::progress, QColor(0, 0, 0, 30), this);
    column->addWidget(m_ring, 0, Qt::AlignHCenter);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("importLoadingText"));
    m_text->setStyleSheet(QStringLiteral("color: #1f2329; font-weight: bold; font-size: 14px;"));
    column->addWidget(m_text, 0, Qt::AlignHCenter);
    bindText(m_text, QStringLiteral("middlePanel.loading"),
             [this](const QString &text) { m_text->setText(text + QStringLiteral("...")); });
}

void DemoImportLoading::setProgress(std::optional<int> progress) { m_ring->setPercent(progress.value_or(0)); }

ImportLoadingOverlay::ImportLoadingOverlay(QWidget *host) : QWidget(host) {
    setObjectName(QStringLiteral("importOverlay"));
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    // A light veil, as over a page that is busy.
    setStyleSheet(QStringLiteral("#importOverlay { background: rgba(255, 255, 255, 128); }"));
    setFocusPolicy(Qt::StrongFocus);
    // Stops mouse events that the overlay ignores from travelling on to the host.
    setAttribute(Qt::WA_NoMousePropagation);
    auto *layout = new QVBoxLayout(this);
    m_content = new DemoImportLoading(this);
    layout->addWidget(m_content, 0, Qt::AlignCenter);
    setGeometry(host->rect());
    host->installEventFilter(this);
    // A child created on a host that is already visible stays hidden until it is shown.
    show();
    raise();
    setFocus();
}

// The filter sits on the host alone, which makes the cast valid. A child added to the host later
// would be stacked above the veil, so the overlay raises itself again. Returning false lets the
// host handle its events as usual.
bool ImportLoadingOverlay::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Resize)
        setGeometry(static_cast<QWidget *>(watched)->rect());
    else if (event->type() == QEvent::ChildAdded)
        raise();
    return false;
}

// Calling it again changes nothing; the first button stays.
void ImportLoadingOverlay::offerCancel() {
    if (m_cancel)
        return;
    auto *button = new Button(QString(), Button::Type::Cancel, this);
    button->setObjectName(QStringLiteral("importCancelButton"));
    bindText(button, QStringLiteral("common.cancel"), [button](const QString &t) { button->setTitle(t); });
    layout()->addWidget(button);
    layout()->setAlignment(button, Qt::AlignHCenter | Qt::AlignTop);
    connect(button, &QPushButton::clicked, this, [this, button] {
        // Loading disables the button, which blocks a second click and also fails the isEnabled()
        // test for Escape, so the request goes out once.
        button->setLoading(true);
        emit cancelRequested();
    });
    m_cancel = button;
}

void ImportLoadingOverlay::keyPressEvent(QKeyEvent *event) {
    if (m_cancel && m_cancel->isEnabled() && event->key() == Qt::Key_Escape)
        m_cancel->click();
    // Accepted whatever the key, or it would be passed on to the host.
    event->accept();
}

} // namespace tavorin
