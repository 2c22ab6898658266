-- A library function given a string: the value of a variable that is set and of one that is not.
local getenv = os.getenv

local function loop(n)
  local acc = 0
  local name = "VRK_BENCH_UNSET_NAME"
  local i = 1
  while i <= n do
    acc = acc + #getenv("HOME") + #(getenv(name) or "")
    i = i + 1
  end
  return acc
end

dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/../lua_main.lua")(loop, 1000000)
