#pragma once

#include "AppModel.h"

class LocalQwen;

// The application model's view of an on-device model controller. The functions hold the
// controller weakly: once it is gone the model is never ready and a generation ends cancelled.
AppModel::LocalModel bindLocalQwen(LocalQwen& qwen);
