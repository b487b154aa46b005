#include "tests/VantrykeyViews/PanelFixture.hpp"

#include "tests/Vantrykey/DrainModel.hpp"

namespace vantry {

void PanelFixture::settle() {
  drainModel(model);
  views.settle();
}

}  // namespace vantry
