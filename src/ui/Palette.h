#pragma once

#include <QColor>

// The colours every view of the main screen names.
namespace tavorin::palette {

inline const QColor panelSecondary{10, 12, 39};
inline const QColor panelPrimary{10, 27, 71};
inline const QColor cellDefault{26, 31, 58};
inline const QColor cellHover{37, 43, 74};
inline const QColor cellSelected{47, 58, 99};
inline const QColor selectedBorder{138, 162, 229};
inline const QColor primary{90, 204, 230};
inline const QColor labelPrimary{211, 215, 224};
inline const QColor labelSecondary{169, 172, 184};
inline const QColor labelTitle{123, 178, 206};
inline const QColor buttonHover{176, 196, 222};
inline const QColor tooltipBorder{0, 57, 82};
inline const QColor progress{0, 191, 255};
inline const QColor tabBarBorder{51, 51, 51};

// "#rrggbb" for style sheets and icons.
inline QString hex(const QColor &c) { return c.name(QColor::HexRgb); }

} // namespace tavorin::palette
