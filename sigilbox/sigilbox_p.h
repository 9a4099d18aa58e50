#pragma once

// Internal seams of Sigilbox for tests; not part of the exported interface.
