#pragma once

#include "app/ServiceRegistry.h"

#include <vector>

// The composition root: the one place that knows every layer. The viewer (host/main.cpp), the
// screenshot tool and the test entry put the program together from these; tavorin-cli
// assembles its smaller program in cli/main.cpp from connectServices().
namespace tavorin {

// The application services in the order their inits must run: each one relies on the ones
// before it (the toolkit before the store's request hook, the store before the first tree
// read, the tree read before the measurement restore).
std::vector<ServiceInit> servicesInStartupOrder();

// Joins what the layers cannot join themselves: AppError texts come from the message
// catalogue, the display sets' prefetch wishes reach the imaging engine, and analytics hears of
// new study trees and mode changes. Once per process;
// a second call does nothing. UI thread only.
void connectServices();

// connectServices(), and routed errors become the viewer's toasts and analytics events.
void assembleViewer();

} // namespace tavorin
