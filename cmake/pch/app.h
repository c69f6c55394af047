// The app's heavy outside headers: core.h, widgets, networking, coroutines and,
// for targets that link it, the web view.
#pragma once

#include "core.h"

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QWidget>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <QCoro/QCoroTask>

#if __has_include(<QWebEnginePage>)
#include <QWebEnginePage>
#include <QWebEngineProfile>
#endif
