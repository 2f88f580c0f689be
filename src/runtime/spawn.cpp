/*
 * Rethrows an escaped exception to learn its type and writes a console line for it.
 */
#include "runtime/spawn.h"

#include "console/console.h"

#include <stdexcept>

namespace vantrel::runtime {

void reportEscapedException(std::exception_ptr error) {
  try {
    // error must not be null, which spawnTask checks before calling.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    console::err("任务异常结束: {}\n", e.what());
  } catch (...) {
    console::err("任务异常结束\n");
  }
}

}  // namespace vantrel::runtime
