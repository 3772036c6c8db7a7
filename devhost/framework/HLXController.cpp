// SPDX-License-Identifier: Apache-2.0
// Default controller: every hook does nothing. The development host and the
// tests override what they watch.
#include "host/HLXController.h"

// Gives the controller's hooks empty bodies, so that a derived class overrides just the ones it
// needs and the rest stay silent. Devices call them synchronously through a weak pointer they lock
// for the call, so a hook runs inside the device's own processing. The hooks return nothing and so
// cannot refuse or alter what the device does.
HLXController::~HLXController() {}
void HLXController::OnPublish(HLXVDevice&, int, const unsigned char*, unsigned int, bool) {}
void HLXController::OnHistory(HLXVDevice&, const unsigned char*, unsigned int) {}
void HLXController::OnAlarm(HLXVDevice&, const AlarmReport&) {}
void HLXController::OnAOReport(HLXVDevice&, const std::string&, float) {}
void HLXController::OnThreshold(HLXVDevice&, const std::string&, const std::string&, float, int) {}
void HLXController::OnBatchThreshold(HLXVDevice&, std::size_t) {}
void HLXController::OnReset(HLXVDevice&) {}
void HLXController::OnPortOpened(HLXVDevice&) {}
void HLXController::OnCommand(HLXVDevice&, unsigned char, unsigned char,
                              const std::vector<unsigned char>&, const std::string&) {}
void HLXController::OnReply(HLXVDevice&, unsigned char, unsigned char,
                            const std::vector<unsigned char>&) {}
void HLXController::OnFrameError(HLXVDevice&, const std::string&) {}
