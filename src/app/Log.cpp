/*
 * Defines the logging categories, each under a dotted name that Qt's filter rules can match.
 */
#include "app/Log.h"

Q_LOGGING_CATEGORY(lcApp, "tavorin.app")
Q_LOGGING_CATEGORY(lcHost, "tavorin.host")
Q_LOGGING_CATEGORY(lcI18n, "tavorin.i18n")
Q_LOGGING_CATEGORY(lcUi, "tavorin.ui")
Q_LOGGING_CATEGORY(lcAnalytics, "tavorin.analytics")
Q_LOGGING_CATEGORY(lcStore, "tavorin.store")
