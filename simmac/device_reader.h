// The control tool's device reader over the simulated host: builds the device
// tree that the configuration printer prints from the configuration the engine
// of a tunnel holds (the text `awg setconf` stored).
#pragma once

#include "device.h"
#include "simmac/state.h"

#include <string_view>

namespace simmac {

// Whether a tunnel can take or give its configuration: it must be a tunnel
// interface of the host, served by a live engine. Shared by setconf and the reader.
enum class TunnelCheck { served, noSuchTunnel, noEngine };
TunnelCheck checkTunnel(const State& s, std::string_view name);

// The device tree of one configuration text: [Interface] with its keys, then
// one peer per [Peer]. Every block comes from calloc or malloc. Returns 0 and
// stores the tree in *dev, or returns EINVAL (a line or value the device cannot
// hold) or ENOMEM and leaves *dev as it was.
int buildDevice(std::string_view config, std::string_view name, wgdevice** dev);

// The named tunnel's device: ENODEV when it is no tunnel served by an engine or
// holds no configuration, otherwise as buildDevice.
int readDevice(const State& s, std::string_view name, wgdevice** dev);

// Frees a whole tree as the printer does; null does nothing.
void freeDevice(wgdevice* dev);

// While one lives, ipc_get_device reads this state, whose lock the creator
// holds. Without one, ipc_get_device takes the lock and loads the state itself.
class DeviceSource {
 public:
  explicit DeviceSource(const State& s);
  DeviceSource(const DeviceSource&) = delete;
  DeviceSource& operator=(const DeviceSource&) = delete;
  ~DeviceSource();

 private:
  const State* previous_;
};

}  // namespace simmac
