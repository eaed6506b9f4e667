#include "zo_contracts/cloud/records.hpp"

// Placeholder until the cloud records land.
void zo_contracts::json::Custom<zo_contracts::cloud::RunDone>::read(In&, const Value&, zo_contracts::cloud::RunDone&) {}
void zo_contracts::json::Custom<zo_contracts::cloud::RunDone>::write(Writer&, const zo_contracts::cloud::RunDone&) {}
