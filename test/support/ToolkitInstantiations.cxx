/*
 * Compiles once the toolkit templates that the header declares extern.
 */
#include "ToolkitInstantiations.h"

GRENVO_TEST_TOOLKIT_CLASSES(template, 2);
GRENVO_TEST_TOOLKIT_CLASSES(template, 3);
GRENVO_TEST_TOOLKIT_SHARED_CLASSES(template);
