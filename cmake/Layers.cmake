# The layers of the tree, bottom up. Every layer is one static library and
# may use the layers on the lines above it, never one below it. An entry is
#   *                     the sources at the top of the tree,
#   Libs/*                the flat modules of Libs/ (one Name.h and Name.cpp),
#   Libs/<Folder>         that folder with every folder below it,
#   Libs/<Name>, Libs/<Folder>/<Name>
#                         one module (Name.h and Name.cpp);
# the most specific entry that matches a file places it. A layer whose
# entries hold no sources yet is not made. Adding a folder to a layer is one
# word on its line; a new layer is one line at its place in the order.
# .ci/layers reads this table too, to check the include graph.
vesk_layer(runtime  Libs/* Libs/VLog Libs/JSON Libs/Linux)
vesk_layer(protocol Libs/Communication Libs/wCom Libs/Bridge Libs/Auth Libs/Encryption Libs/TCP Libs/UDP Libs/HTTP
                  Libs/Services Libs/VLog/VLog_Sink_WCom Libs/ntp Libs/wrap_key)
vesk_layer(trust    Libs/OwnerTrust)
vesk_layer(devices  Libs/VirtualDevice Libs/TimeSeries Libs/Modbus Libs/Shelly)
# What the blocks of schedules, calendars, weather, prices, optimum start
# and alarms follow: modules that need points and series but not the logic
# engine. Their blocks live in Libs/Logics/Blocks and include them downward.
vesk_layer(planning Libs/wScheduleV2 Libs/DeviceCalendar Libs/BNS Libs/Alarms Libs/Weather Libs/Spotprice Libs/OptimumStart)
vesk_layer(logic    Libs/Logics)
vesk_layer(hardware Libs/Hardware Libs/Halvoria)
# Metrics, reports, notifications, progress and the assistant tools, which
# no block follows, above the logic.
vesk_layer(monitoring Libs/Monitoring Libs/Metrics Libs/Reports Libs/Progress)
vesk_layer(content  Libs/Bundles)
vesk_layer(core     *)
