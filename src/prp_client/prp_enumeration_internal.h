// Enumeration of device services, inside the component: the table reader behind
// prp_client_enumerate_devices, with the table's path as an argument so that tests can
// hand it tables the kernel would not produce.
#pragma once

#include "prp_client/prp_client.h"

prp_enumeration_error_t prp_enumeration_read_table(const char* table_path,
                                                   prp_enumeration_custom_log_t* log,
                                                   prp_enumeration_receiver_t receiver,
                                                   void* user_data);
