/*
 * Lays out the eight-row port panel in dialog units and wires its buttons and combo boxes to
 * PanelController. The four top buttons and each row's Refresh and Connect call the controller
 * through run(), which renders afterwards, so captions and port lists show the handler's outcome.
 * Each row's pane and bar follow its pane model through a PaneBinding that also resets that row's
 * Connect caption, so a port an engine drops shows "Connect" without a click. The panel also
 * renders at the end of construction and on every show.
 */
#include "zgui/qt/eight_port_panel.hpp"

#include <QGroupBox>
#include <cstdint>

#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/pane_binding.hpp"
#include "zgui/qt/port_list_combo.hpp"

namespace zgui {

namespace {
// Control ids per row: pane, bar, port list, Refresh, Connect.
constexpr int kRowIds[PanelController::kRows][5] = {
    {1031, 1030, 1029, 1023, 1000}, {1034, 1033, 1032, 1024, 1001}, {1037, 1036, 1035, 1025, 1002},
    {1040, 1039, 1038, 1054, 1003}, {1043, 1042, 1041, 1055, 1004}, {1046, 1045, 1044, 1056, 1005},
    {1049, 1048, 1047, 1057, 1006}, {1052, 1051, 1050, 1058, 1007}};
}  // namespace

// Rendering before the base event fills the lists before the panel appears.
void EightPortPanel::showEvent(QShowEvent* e) {
  render();
  QWidget::showEvent(e);
}

EightPortPanel::EightPortPanel(PanelController& ctl, QWidget* parent) : QWidget(parent), ctl_(ctl) {
  setObjectName("dlg136");
  resize(dluRect(0, 0, 457, 456).size());
  const char* top[] = {"Connect all", "Disconnect all", "Refresh all", "Import com"};
  const int topIds[] = {1061, 1076, 1062, 1084};
  // Entries match top and topIds by index.
  const std::function<void()> topHandlers[] = {[this] { ctl_.onConnectAll(); }, [this] { ctl_.onDisconnectAll(); },
                                               [this] { ctl_.onRefreshAll(); }, [this] { ctl_.onImportCom(); }};
  for (int i = 0; i < 4; ++i) {
    auto* b = named(new QPushButton(top[i], this), topIds[i]);
    b->setGeometry(dluRect(7 + 55 * i, 5, 50, 14));
    connect(b, &QPushButton::clicked, this, [this, h = topHandlers[i]] { run(h); });
  }
  for (int k = 0; k < PanelController::kRows; ++k) {
    // Rows fill two columns and four bands: k=5 gives col 1, band 2, a box at (232, 240) dlu.
    const int col = k % 2, band = k / 2;
    auto* box = new QGroupBox(this);
    box->setGeometry(dluRect(7 + 225 * col, 24 + 108 * band, 218, 104));
    RowWidgets& r = rows[k];
    // The pane, bar and bottom-line controls belong to the panel (their ids are the panel's).
    r.pane = named(new ColorEdit(this), kRowIds[k][0]);
    r.pane->setReadOnly(true);
    r.pane->contextMenuEnabled = 0;  // the row's status cell, as the engine leaves it
    r.pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    r.pane->setGeometry(dluRect(7 + 225 * col + 13, 24 + 108 * band + 10, 192, 51));
    r.bar = named(new QProgressBar(this), kRowIds[k][1]);
    r.bar->setTextVisible(false);
    r.bar->setGeometry(dluRect(7 + 225 * col + 13, 24 + 108 * band + 65, 192, 10));
    r.refresh = named(new QPushButton("Refresh", this), kRowIds[k][3]);
    r.refresh->setGeometry(dluRect(7 + 225 * col + 13, 24 + 108 * band + 82, 40, 14));
    r.ports = named(new QComboBox(this), kRowIds[k][2]);
    r.ports->setGeometry(dluRect(7 + 225 * col + 63, 24 + 108 * band + 82, 92, 14));
    r.connect = named(new QPushButton("Connect", this), kRowIds[k][4]);
    r.connect->setGeometry(dluRect(7 + 225 * col + 165, 24 + 108 * band + 82, 40, 14));
    // A row whose port went away is disconnected by its engine: its button follows.
    new PaneBinding(ctl_.row(k).pane, r.pane, r.bar, true,
                    [this, k] { rows[k].connect->setText(QString::fromStdString(ctl_.connectCaption(k))); });
    connect(r.refresh, &QPushButton::clicked, this, [this, k] { run([this, k] { ctl_.onRefresh(k); }); });
    connect(r.connect, &QPushButton::clicked, this, [this, k] { run([this, k] { ctl_.onConnect(k); }); });
    // The choice goes straight into the row's model; no render follows, since the combo box
    // already shows it.
    connect(r.ports, qOverload<int>(&QComboBox::activated), this, [this, k](int i) { ctl_.row(k).ports.selection = i; });
  }
  render();
}

// Each click ends in a render, so the view never shows the state from before the handler.
void EightPortPanel::run(const std::function<void()>& handler) {
  handler();
  render();
}

void EightPortPanel::render() {
  for (int k = 0; k < PanelController::kRows; ++k) {
    renderPortList(rows[k].ports, ctl_.row(k).ports);
    rows[k].connect->setText(QString::fromStdString(ctl_.connectCaption(k)));
  }
}

}  // namespace zgui
