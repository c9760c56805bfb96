# Fixed for good: Windows Installer knows a product line by its upgrade code
# and a component by its GUID. One upgrade code and one plugin component per
# bitness; the components both bitnesses share (packaging/Quillon.wxs) carry
# the same GUID in both packages and are the same in both (the installer
# tests compare them). The Wine tests ask for the installed
# products by these upgrade codes.
set(QUILLON_UPGRADE_CODE_X64 F74B9F50-44D0-4606-81E3-795B817983F7)
set(QUILLON_UPGRADE_CODE_X86 6A869D95-D382-4A94-87C4-DD799AE4F84F)
set(QUILLON_PLUGIN_COMPONENT_X64 69F808B7-66CB-4B49-BED7-5F56C6927F56)
set(QUILLON_PLUGIN_COMPONENT_X86 7683F575-D151-454D-8FFC-F01BCF5B243A)
