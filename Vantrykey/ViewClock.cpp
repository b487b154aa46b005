/*
 * Binds the clock by reference, so it must outlive this object.
 */
#include "Vantrykey/ViewClock.hpp"

namespace vantry {

ViewClock::ViewClock(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

}  // namespace vantry
