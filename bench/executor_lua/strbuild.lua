-- String building: appends "ab" n times to a growing string.
local function build(n)
  local s = ""
  local i = 1
  while i <= n do
    s = s .. "ab"
    i = i + 1
  end
  return i
end

local n = tonumber(arg[1]) or 20000
local reps = tonumber(arg[2]) or 5
local best = math.huge
for _ = 1, reps do
  local t0 = os.clock()
  build(n)
  local t = os.clock() - t0
  if t < best then best = t end
end
print(string.format("%.9f", best))
