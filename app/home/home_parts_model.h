// What the home screen's parts show, read from the controller: one plain
// value per tick, applied to widgets built once (HomeParts). Pure apart from
// the controller's reads, so tables of controller states test it.
//
//   HomeParts parts(config.airportMode(), this);     // builds the cards once
//   parts.apply(homePartsModel(*c, {.wide = w >= 640, .full = ..., .nowMs = c->nowMs()}));
#pragma once

#include "home/connect_button.h"
#include "home/home_cards.h"

#include <optional>

namespace quillon {

class VpnController;

struct HomePartsInput {
  bool wide = false;
  bool tight = false;
  // Wide, with a panel and an account session: the subscription and device
  // cards show and the right column fills its height.
  bool full = false;
  qint64 nowMs = 0;             // wall time, for the connection time
  qreal connectFillHeight = 0;  // the wide row's height for the connect card
  bool selectedPending = false;  // the running latency round still waits for the selected node
};

struct HomePartsModel {
  ConnectCardModel card;
  QString buttonLabel;
  bool buttonBusy = false;
  ModeChoiceModel mode;
  NodeCardModel node;
  std::optional<HomeSubCardModel> sub;        // only when full
  std::optional<DeviceCardModel> devices;     // only when full
  SpeedCardsModel speed;
  bool operator==(const HomePartsModel &) const = default;
};

// The controller's tick as the parts show it.
HomePartsModel homePartsModel(VpnController &c, const HomePartsInput &in);

// The parts built once: the connect card (with its button and mode block) and
// the right column's cards. Actions are set on the parts themselves.
struct HomeParts {
  explicit HomeParts(QWidget *parent = nullptr, std::function<void()> onDevicesHelp = {});
  void apply(const HomePartsModel &model);

  ConnectButton *button;
  ModeChoice *mode;
  ConnectCard *card;
  NodeCard *node;
  HomeSubCard *sub;
  DeviceCard *devices;
  SpeedCards *speed;
};

}  // namespace quillon
