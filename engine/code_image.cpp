#include "code_image.h"

namespace tarvix {

TCodeImage CodeImage;

}  // namespace tarvix
