#include "mainwindow/cdrcore.h"
