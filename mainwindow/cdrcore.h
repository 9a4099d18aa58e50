#pragma once

// GUI-free building blocks of the poll cycle: line parsing, request pieces, answer processing, hand-over.
#include "mainwindow/cdranswer.h"
#include "mainwindow/cdrparser.h"
#include "mainwindow/cdrrequestbuilder.h"
#include "mainwindow/cdrspool.h"
