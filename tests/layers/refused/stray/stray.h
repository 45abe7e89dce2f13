// In no component of the manifest.
#pragma once
